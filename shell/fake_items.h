// Hand-made shell items and item arrays for the tests: each counts its references and says
// what it was asked, so a test can tell that every item obtained was released.
#pragma once

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "com.h"

namespace vantorix::shell::testing {

// One selected item. Its display name is handed out in memory of the task allocator (the C
// heap), as the shell does, and the receiver frees it.
class FakeShellItem final : public IShellItem {
 public:
  // A file-system item with `path`.
  explicit FakeShellItem(std::u16string path) : path_(std::move(path)) {}
  // A virtual item: asking for its file-system path fails with `failure`.
  static FakeShellItem without_path(HRESULT failure) {
    FakeShellItem item(u"");
    item.failure_ = failure;
    return item;
  }

  ULONG references() const { return references_; }

  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (iid == nullptr) return E_POINTER;
    if (*iid != IID_IUnknown && *iid != IID_IShellItem) return E_NOINTERFACE;
    *out = static_cast<IShellItem*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++references_; }
  ULONG Release() override { return --references_; }

  HRESULT BindToHandler(IBindCtx*, REFGUID, REFIID, void** out) override {
    *out = nullptr;
    return E_NOTIMPL;
  }
  HRESULT GetParent(IShellItem** out) override {
    *out = nullptr;
    return E_NOTIMPL;
  }
  HRESULT GetDisplayName(SIGDN form, LPWSTR* out) override {
    *out = nullptr;
    if (form != SIGDN_FILESYSPATH) return E_INVALIDARG;
    if (failure_) return *failure_;
    const std::size_t bytes = (path_.size() + 1) * sizeof(char16_t);
    auto* text = static_cast<char16_t*>(std::malloc(bytes));
    if (text == nullptr) return E_OUTOFMEMORY;
    std::memcpy(text, path_.c_str(), bytes);
    *out = text;
    return S_OK;
  }
  HRESULT GetAttributes(SFGAOF, SFGAOF* out) override {
    *out = 0;
    return E_NOTIMPL;
  }
  HRESULT Compare(IShellItem*, SICHINTF, int* order) override {
    *order = 0;
    return E_NOTIMPL;
  }

 private:
  std::u16string path_;
  std::optional<HRESULT> failure_;
  ULONG references_ = 1;  // the test's own
};

// A selection. A null entry is handed out as a null item with success.
class FakeItemArray final : public IShellItemArray {
 public:
  FakeItemArray() = default;
  explicit FakeItemArray(std::vector<FakeShellItem*> items) : items_(std::move(items)) {}

  std::optional<HRESULT> count_failure;
  std::optional<std::pair<DWORD, HRESULT>> item_failure;  // index, result

  ULONG references() const { return references_; }

  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (iid == nullptr) return E_POINTER;
    if (*iid != IID_IUnknown && *iid != IID_IShellItemArray) return E_NOINTERFACE;
    *out = static_cast<IShellItemArray*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++references_; }
  ULONG Release() override { return --references_; }

  HRESULT BindToHandler(IBindCtx*, REFGUID, REFIID, void** out) override {
    *out = nullptr;
    return E_NOTIMPL;
  }
  HRESULT GetPropertyStore(GETPROPERTYSTOREFLAGS, REFIID, void** out) override {
    *out = nullptr;
    return E_NOTIMPL;
  }
  HRESULT GetPropertyDescriptionList(const PROPERTYKEY*, REFIID, void** out) override {
    *out = nullptr;
    return E_NOTIMPL;
  }
  HRESULT GetAttributes(SIATTRIBFLAGS, SFGAOF, SFGAOF* out) override {
    *out = 0;
    return E_NOTIMPL;
  }
  HRESULT GetCount(DWORD* count) override {
    *count = 0;
    if (count_failure) return *count_failure;
    *count = static_cast<DWORD>(items_.size());
    return S_OK;
  }
  HRESULT GetItemAt(DWORD index, IShellItem** out) override {
    *out = nullptr;
    if (item_failure && item_failure->first == index) return item_failure->second;
    if (index >= items_.size()) return E_INVALIDARG;
    if (items_[index] != nullptr) {
      items_[index]->AddRef();
      *out = items_[index];
    }
    return S_OK;
  }
  HRESULT EnumItems(IEnumShellItems** out) override {
    *out = nullptr;
    return E_NOTIMPL;
  }

 private:
  std::vector<FakeShellItem*> items_;
  ULONG references_ = 1;
};

}  // namespace vantorix::shell::testing
