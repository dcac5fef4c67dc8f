#pragma once
// Connection points: how a host connects its event sink, and how an object fires events to
// it through IDispatch::Invoke with the event's dispid. One sink per connection point; with no
// sink an event is skipped and nothing fails.

#include <vector>

#include "platform/com/dispatchTable.h"

namespace velmo::com {

class IConnectionPointContainer;

class IConnectionPoint : public IUnknown {
public:
  static constexpr IID iid = guidLiteral("{B196B286-BAB4-101A-B69C-00AA00341D07}");
  virtual HRESULT GetConnectionInterface(IID* iid) = 0;
  virtual HRESULT GetConnectionPointContainer(IConnectionPointContainer** container) = 0;
  virtual HRESULT Advise(IUnknown* sink, DWORD* cookie) = 0;
  virtual HRESULT Unadvise(DWORD cookie) = 0;
};

class IConnectionPointContainer : public IUnknown {
public:
  static constexpr IID iid = guidLiteral("{B196B284-BAB4-101A-B69C-00AA00341D07}");
  virtual HRESULT FindConnectionPoint(const IID& iid, IConnectionPoint** point) = 0;
};

class ConnectionPoint final : public ComObject<IConnectionPoint> {
public:
  // container is not counted: the container detaches its points before it goes.
  ConnectionPoint(const IID& eventIid, IConnectionPointContainer* container);

  HRESULT GetConnectionInterface(IID* iid) override;
  HRESULT GetConnectionPointContainer(IConnectionPointContainer** container) override;
  // The sink must answer QueryInterface for the event interface or for IDispatch.
  HRESULT Advise(IUnknown* sink, DWORD* cookie) override;
  HRESULT Unadvise(DWORD cookie) override;

  bool connected() const { return static_cast<bool>(sink_); }
  void detach();

  // Fires to the sink, arguments in declaration order (Variant converts plain values; pass
  // Variant::ref(&x) for a by-reference one). S_OK without a sink; RPC_E_WRONG_THREAD off
  // the loop thread (the one that created the object); else what the sink's Invoke answered.
  template <class... A>
  HRESULT fire(DISPID dispid, A&&... args) {
    std::vector<Variant> list;
    list.reserve(sizeof...(A));
    (list.emplace_back(std::forward<A>(args)), ...);
    return fireArgs(dispid, list);
  }
  HRESULT fireArgs(DISPID dispid, std::vector<Variant>& args);

private:
  IID eventIid_;
  IConnectionPointContainer* container_;
  ComPtr<IDispatch> sink_;
  DWORD cookie_ = 0;
  DWORD lastCookie_ = 0;
  ApartmentThread thread_;
};

// IConnectionPointContainer with the one connection point of an object's event interface.
class ConnectionPointContainerBase : public IConnectionPointContainer {
public:
  explicit ConnectionPointContainerBase(const IID& eventIid);
  HRESULT FindConnectionPoint(const IID& iid, IConnectionPoint** point) override;

  ConnectionPoint& events() { return *events_; }

protected:
  ~ConnectionPointContainerBase() override;

private:
  ComPtr<ConnectionPoint> events_;
};

// The same for Derived::eventTable() (a static function returning the event table).
template <class Derived>
class ConnectionPointContainerImpl : public ConnectionPointContainerBase {
public:
  ConnectionPointContainerImpl() : ConnectionPointContainerBase(Derived::eventTable().iid()) {}

protected:
  ~ConnectionPointContainerImpl() override = default;
};

// The base of a host's event sink, the object it connects with Advise: an IDispatch whose
// Invoke alone says what the host does. The object calls Invoke(dispid, ...) once an event, on
// its loop thread, with the event's arguments last first in rgvarg.
class DispatchSink : public ComObject<IDispatch> {
public:
  HRESULT GetTypeInfoCount(UINT* count) override {
    if (!count) return E_POINTER;
    *count = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(const IID&, OLECHAR**, UINT, LCID, DISPID*) override { return E_NOTIMPL; }

protected:
  // Argument i (in the event's declaration order) of the event's cArgs.
  static const VARIANT& argument(const DISPPARAMS& params, UINT i) { return params.rgvarg[params.cArgs - 1 - i]; }
};

}  // namespace velmo::com
