// The COM support layer: one shared, atomic reference count for an object that is made of an
// identity part (its IUnknown, shaped as IInspectable) and the part that implements its
// interface, the interface table behind QueryInterface, agility and weak references.
#pragma once

#include <atomic>
#include <new>

#include "com.h"

namespace vantorix::shell {

// What a weak reference needs of the object it points at. The object's storage is kept
// until the last weak reference is gone, so a weak reference can always look at the count.
class WeakTarget {
 public:
  // Adds a strong reference unless the count has already reached zero.
  bool try_add_strong();
  void add_weak() { weak_.fetch_add(1, std::memory_order_relaxed); }
  virtual void release_weak() = 0;
  virtual IInspectable* identity() = 0;

 protected:
  ~WeakTarget() = default;

  // Made with one strong reference; all strong references together hold one weak one.
  std::atomic<ULONG> strong_{1};
  std::atomic<ULONG> weak_{1};
};

// A new weak reference to `target` (count 1), or null when memory runs out.
IWeakReference* make_weak_reference(WeakTarget& target);

// Writes null through `out` when it is not null; used before failing, as COM asks.
template <class T>
void clear_out(T** out) {
  if (out != nullptr) *out = nullptr;
}

// Base of every object the library makes. `Derived` implements the methods of `Interface`.
template <class Derived, class Interface, const IID& InterfaceId>
class ComObject : public IInspectable,
                  public Interface,
                  public IWeakReferenceSource,
                  private WeakTarget {
 public:
  // A new object with a count of 1, or null when memory runs out.
  static Derived* create() { return new (std::nothrow) Derived(); }

  HRESULT QueryInterface(REFIID iid, void** out) final {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (iid == nullptr) return E_POINTER;
    if (*iid == IID_IUnknown || *iid == IID_IInspectable || *iid == IID_IAgileObject) {
      *out = static_cast<IInspectable*>(this);
    } else if (*iid == InterfaceId) {
      *out = static_cast<Interface*>(this);
    } else if (*iid == IID_IWeakReferenceSource) {
      *out = static_cast<IWeakReferenceSource*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }

  ULONG AddRef() final { return strong_.fetch_add(1, std::memory_order_relaxed) + 1; }

  ULONG Release() final {
    const ULONG left = strong_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) release_weak();
    return left;
  }

  HRESULT GetIids(ULONG* count, IID** iids) final {
    if (count == nullptr || iids == nullptr) return E_POINTER;
    *count = 0;
    *iids = nullptr;
    return S_OK;
  }

  HRESULT GetRuntimeClassName(HSTRING* name) final {
    if (name == nullptr) return E_POINTER;
    *name = nullptr;  // the empty name: this is not a runtime class
    return S_OK;
  }

  HRESULT GetTrustLevel(TrustLevel* level) final {
    if (level == nullptr) return E_POINTER;
    *level = BaseTrust;
    return S_OK;
  }

  HRESULT GetWeakReference(IWeakReference** out) final {
    if (out == nullptr) return E_POINTER;
    *out = make_weak_reference(*this);
    return *out != nullptr ? S_OK : E_OUTOFMEMORY;
  }

 protected:
  ComObject() = default;
  ~ComObject() = default;

 private:
  void release_weak() final {
    if (weak_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete static_cast<Derived*>(this);
  }
  IInspectable* identity() final { return this; }
};

}  // namespace vantorix::shell
