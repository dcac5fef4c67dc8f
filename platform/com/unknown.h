#pragma once
// IUnknown, the counted smart pointer ComPtr, and ComObject, the reference-counting base
// that answers QueryInterface for the interfaces a class lists.

#include <atomic>
#include <tuple>
#include <type_traits>
#include <utility>

#include "platform/com/guid.h"
#include "platform/com/hresult.h"

namespace velmo::com {

class IUnknown {
public:
  static constexpr IID iid = guidLiteral("{00000000-0000-0000-C000-000000000046}");
  virtual HRESULT QueryInterface(const IID& iid, void** object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

protected:
  // Objects end through Release only.
  virtual ~IUnknown() = default;
};

template <class T>
class ComPtr {
public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}
  // Shares: takes a reference of its own.
  explicit ComPtr(T* p) : p_(p) {
    if (p_) p_->AddRef();
  }
  ComPtr(const ComPtr& other) : ComPtr(other.p_) {}
  ComPtr(ComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  ComPtr(const ComPtr<U>& other) : ComPtr(static_cast<T*>(other.get())) {}
  ComPtr& operator=(ComPtr other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~ComPtr() { reset(); }

  // Takes over a reference someone else counted (an out-parameter's).
  static ComPtr attach(T* p) {
    ComPtr c;
    c.p_ = p;
    return c;
  }
  T* detach() { return std::exchange(p_, nullptr); }
  void reset() {
    if (T* p = std::exchange(p_, nullptr)) p->Release();
  }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For out-parameters: releases what was held first.
  T** out() {
    reset();
    return &p_;
  }
  void** outVoid() { return reinterpret_cast<void**>(out()); }

  // Asks the object for another interface; empty when it has none.
  template <class U>
  ComPtr<U> as() const {
    ComPtr<U> result;
    if (p_) p_->QueryInterface(U::iid, result.outVoid());
    return result;
  }

  friend bool operator==(const ComPtr& a, const ComPtr& b) { return a.p_ == b.p_; }

private:
  T* p_ = nullptr;
};

class IDispatch;
inline constexpr IID IID_IDispatch = guidLiteral("{00020400-0000-0000-C000-000000000046}");

// Counts references and answers QueryInterface for IUnknown and each listed interface (and
// for IDispatch through the first listed interface that derives from it). A class with
// interfaces beyond its list overrides queryMore.
template <class... Interfaces>
class ComObject : public Interfaces... {
  static_assert(sizeof...(Interfaces) > 0);
  using First = std::tuple_element_t<0, std::tuple<Interfaces...>>;

public:
  ComObject(const ComObject&) = delete;
  ComObject& operator=(const ComObject&) = delete;

  HRESULT QueryInterface(const IID& iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (iid == IUnknown::iid) {
      *object = static_cast<IUnknown*>(static_cast<First*>(this));
    } else if (!(tryInterface<Interfaces>(iid, object) || ...)) {
      *object = queryMore(iid);
    }
    if (!*object) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  ULONG Release() override {
    const ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }

  IUnknown* unknown() { return static_cast<IUnknown*>(static_cast<First*>(this)); }

protected:
  ComObject() = default;
  ~ComObject() override = default;
  virtual void* queryMore(const IID&) { return nullptr; }

private:
  template <class T>
  bool tryInterface(const IID& iid, void** object) {
    if (iid == T::iid || (iid == IID_IDispatch && dispatchThrough<T>())) {
      *object = static_cast<T*>(this);
      return true;
    }
    return false;
  }
  template <class T>
  static constexpr bool dispatchThrough() {
    // The first listed interface deriving from IDispatch answers for it.
    constexpr bool isDispatch[] = {std::is_base_of_v<IDispatch, Interfaces>...};
    constexpr bool isT[] = {std::is_same_v<T, Interfaces>...};
    for (std::size_t i = 0; i < sizeof...(Interfaces); ++i)
      if (isDispatch[i]) return isT[i];
    return false;
  }
  std::atomic<ULONG> refs_{0};
};

// Makes a counted object; the result holds the first reference.
template <class T, class... Args>
ComPtr<T> makeObject(Args&&... args) {
  return ComPtr<T>(new T(std::forward<Args>(args)...));
}

}  // namespace velmo::com
