// Type information read from dispatch tables and coclass descriptions.

#include "platform/com/dispatchTable.h"

namespace velmo::com {

namespace {

class InterfaceTypeInfo final : public ComObject<ITypeInfo> {
public:
  explicit InterfaceTypeInfo(const InterfaceTable& table) : table_(table) {}

  HRESULT GetName(BSTR* name) override {
    if (!name) return E_POINTER;
    *name = bstrFromUtf8(table_.name());
    return S_OK;
  }
  HRESULT GetGuid(GUID* guid) override {
    if (!guid) return E_POINTER;
    *guid = table_.iid();
    return S_OK;
  }
  HRESULT GetKind(TypeKind* kind) override {
    if (!kind) return E_POINTER;
    *kind = TypeKind::dispatch;
    return S_OK;
  }
  HRESULT GetMemberCount(UINT* count) override {
    if (!count) return E_POINTER;
    *count = static_cast<UINT>(table_.members().size());
    return S_OK;
  }
  HRESULT GetMember(UINT index, const MemberDesc** member) override {
    if (!member) return E_POINTER;
    if (index >= table_.members().size()) return DISP_E_BADINDEX;
    *member = &table_.members()[index];
    return S_OK;
  }
  HRESULT FindMember(DISPID dispid, WORD kinds, const MemberDesc** member) override {
    if (!member) return E_POINTER;
    *member = table_.find(dispid, kinds);
    return *member ? S_OK : DISP_E_MEMBERNOTFOUND;
  }
  HRESULT GetIDsOfNames(OLECHAR** names, UINT count, DISPID* ids) override {
    return idsOfNames(table_, names, count, ids);
  }
  HRESULT GetImplTypeCount(UINT* count) override {
    if (!count) return E_POINTER;
    *count = 0;
    return S_OK;
  }
  HRESULT GetImplType(UINT, ITypeInfo** info, int*) override {
    if (info) *info = nullptr;
    return DISP_E_BADINDEX;
  }

private:
  const InterfaceTable& table_;
};

class CoClassTypeInfo final : public ComObject<ITypeInfo> {
public:
  explicit CoClassTypeInfo(const CoClassDesc& coclass) : coclass_(coclass) {}

  HRESULT GetName(BSTR* name) override {
    if (!name) return E_POINTER;
    *name = bstrFromUtf8(coclass_.name);
    return S_OK;
  }
  HRESULT GetGuid(GUID* guid) override {
    if (!guid) return E_POINTER;
    *guid = coclass_.clsid;
    return S_OK;
  }
  HRESULT GetKind(TypeKind* kind) override {
    if (!kind) return E_POINTER;
    *kind = TypeKind::coclass;
    return S_OK;
  }
  HRESULT GetMemberCount(UINT* count) override {
    if (!count) return E_POINTER;
    *count = 0;
    return S_OK;
  }
  HRESULT GetMember(UINT, const MemberDesc** member) override {
    if (member) *member = nullptr;
    return DISP_E_BADINDEX;
  }
  HRESULT FindMember(DISPID, WORD, const MemberDesc** member) override {
    if (member) *member = nullptr;
    return DISP_E_MEMBERNOTFOUND;
  }
  HRESULT GetIDsOfNames(OLECHAR**, UINT, DISPID*) override { return DISP_E_UNKNOWNNAME; }
  HRESULT GetImplTypeCount(UINT* count) override {
    if (!count) return E_POINTER;
    *count = static_cast<UINT>(impl().size());
    return S_OK;
  }
  HRESULT GetImplType(UINT index, ITypeInfo** info, int* flags) override {
    if (!info) return E_POINTER;
    *info = nullptr;
    const auto list = impl();
    if (index >= list.size()) return DISP_E_BADINDEX;
    *info = makeTypeInfo(*list[index].first).detach();
    if (flags) *flags = list[index].second;
    return S_OK;
  }

private:
  std::vector<std::pair<const InterfaceTable*, int>> impl() const {
    std::vector<std::pair<const InterfaceTable*, int>> list;
    if (coclass_.defaultInterface) list.emplace_back(coclass_.defaultInterface, IMPLTYPEFLAG_FDEFAULT);
    if (coclass_.defaultSource) list.emplace_back(coclass_.defaultSource, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE);
    return list;
  }
  const CoClassDesc& coclass_;
};

}  // namespace

ComPtr<ITypeInfo> makeTypeInfo(const InterfaceTable& table) { return makeObject<InterfaceTypeInfo>(table); }
ComPtr<ITypeInfo> makeTypeInfo(const CoClassDesc& coclass) { return makeObject<CoClassTypeInfo>(coclass); }

}  // namespace velmo::com
