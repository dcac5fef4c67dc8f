/*
 * Connects one host sink to an object's event interface and sends events to it through IDispatch.
 * A host gets the point from FindConnectionPoint, connects with Advise and keeps the cookie for
 * Unadvise; in between, fireArgs delivers events to the stored sink. A point can outlive its
 * container, since callers hold counted references, so the container's destructor calls detach to
 * clear the back pointer and drop the sink.
 */
#include "platform/com/connectionPoint.h"

namespace velmo::com {

ConnectionPoint::ConnectionPoint(const IID& eventIid, IConnectionPointContainer* container)
    : eventIid_(eventIid), container_(container) {}

HRESULT ConnectionPoint::GetConnectionInterface(IID* iid) {
  if (!iid) return E_POINTER;
  *iid = eventIid_;
  return S_OK;
}

HRESULT ConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** container) {
  if (!container) return E_POINTER;
  *container = container_;
  if (!container_) return E_UNEXPECTED;
  container_->AddRef();
  return S_OK;
}

HRESULT ConnectionPoint::Advise(IUnknown* sink, DWORD* cookie) {
  if (!sink || !cookie) return E_POINTER;
  *cookie = 0;
  if (const HRESULT hr = thread_.check(); FAILED(hr)) return hr;
  if (sink_) return CONNECT_E_ADVISELIMIT;
  ComPtr<IDispatch> dispatch;
  if (FAILED(sink->QueryInterface(eventIid_, dispatch.outVoid())) &&
      FAILED(sink->QueryInterface(IID_IDispatch, dispatch.outVoid())))
    return CONNECT_E_CANNOTCONNECT;
  sink_ = dispatch;
  // Cookies keep counting across connections: after Advise gives 1 and Unadvise(1) succeeds, the
  // next Advise gives 2, so a late second Unadvise(1) can't cut off the new sink.
  cookie_ = ++lastCookie_;
  *cookie = cookie_;
  return S_OK;
}

HRESULT ConnectionPoint::Unadvise(DWORD cookie) {
  if (const HRESULT hr = thread_.check(); FAILED(hr)) return hr;
  if (!sink_ || cookie == 0 || cookie != cookie_) return CONNECT_E_NOCONNECTION;
  sink_.reset();
  cookie_ = 0;
  return S_OK;
}

void ConnectionPoint::detach() {
  container_ = nullptr;
  sink_.reset();
  cookie_ = 0;
}

HRESULT ConnectionPoint::fireArgs(DISPID dispid, std::vector<Variant>& args) {
  if (const HRESULT hr = thread_.check(); FAILED(hr)) return hr;
  if (!sink_) return S_OK;
  ComPtr<IDispatch> sink = sink_;  // the handler may disconnect
  // DISPPARAMS holds arguments last first: fire(id, a, b) puts b in rgvarg[0] and a in rgvarg[1].
  // These are bare VARIANT copies that own nothing, so args must stay alive until Invoke returns.
  std::vector<VARIANT> reversed(args.rbegin(), args.rend());
  DISPPARAMS params;
  params.rgvarg = reversed.empty() ? nullptr : reversed.data();
  params.cArgs = static_cast<UINT>(reversed.size());
  return sink->Invoke(dispid, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr);
}

ConnectionPointContainerBase::ConnectionPointContainerBase(const IID& eventIid)
    : events_(makeObject<ConnectionPoint>(eventIid, this)) {}

ConnectionPointContainerBase::~ConnectionPointContainerBase() { events_->detach(); }

HRESULT ConnectionPointContainerBase::FindConnectionPoint(const IID& iid, IConnectionPoint** point) {
  if (!point) return E_POINTER;
  *point = nullptr;
  IID own;
  events_->GetConnectionInterface(&own);
  if (iid != own) return CONNECT_E_NOCONNECTION;
  *point = events_.get();
  events_->AddRef();
  return S_OK;
}

}  // namespace velmo::com
