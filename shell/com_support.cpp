/*
 * Weak references to library objects, and the check that lets one claim a strong reference. Each
 * WeakReference holds one weak count on its target from construction until its own count reaches
 * zero, so the target's storage outlives it; Resolve hands out the target only while its strong
 * count is above zero.
 */
#include "com_support.h"

namespace vantorix::shell {

bool WeakTarget::try_add_strong() {
  ULONG count = strong_.load(std::memory_order_relaxed);
  // A failed exchange reloads `count`, so once another thread drops it to zero the loop ends; a
  // zero count is never raised again.
  while (count != 0) {
    if (strong_.compare_exchange_weak(count, count + 1, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

namespace {

class WeakReference final : public IWeakReference {
 public:
  explicit WeakReference(WeakTarget& target) : target_(target) { target_.add_weak(); }

  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (iid == nullptr) return E_POINTER;
    if (*iid != IID_IUnknown && *iid != IID_IWeakReference && *iid != IID_IAgileObject) {
      return E_NOINTERFACE;
    }
    *out = static_cast<IWeakReference*>(this);
    AddRef();
    return S_OK;
  }

  ULONG AddRef() override { return count_.fetch_add(1, std::memory_order_relaxed) + 1; }

  ULONG Release() override {
    const ULONG left = count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) {
      target_.release_weak();
      delete this;
    }
    return left;
  }

  // An object that is already gone resolves to null with S_OK.
  HRESULT Resolve(REFIID iid, IInspectable** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (iid == nullptr) return E_POINTER;
    if (!target_.try_add_strong()) return S_OK;
    IInspectable* identity = target_.identity();
    // QueryInterface adds its own reference on success, so the one taken by try_add_strong is
    // dropped next either way.
    const HRESULT result = identity->QueryInterface(iid, reinterpret_cast<void**>(out));
    identity->Release();
    return result;
  }

 private:
  WeakTarget& target_;
  // Starts at 1, owned by the caller of make_weak_reference.
  std::atomic<ULONG> count_{1};
};

}  // namespace

IWeakReference* make_weak_reference(WeakTarget& target) {
  return new (std::nothrow) WeakReference(target);
}

}  // namespace vantorix::shell
