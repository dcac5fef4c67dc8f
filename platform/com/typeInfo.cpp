// Type information read from a dispatch table (an interface) or a coclass description.

#include "platform/com/dispatchTable.h"

namespace velmo::com {

namespace {

// Exactly one of table_ and coclass_ is set, by whichever constructor ran, and the methods pick
// their answer by testing for it. Both are plain pointers to the caller's description, so that
// description must outlive this object.
class TypeInfo final : public ComObject<ITypeInfo> {
public:
  explicit TypeInfo(const InterfaceTable& table) : table_(&table) {}
  explicit TypeInfo(const CoClassDesc& coclass) : coclass_(&coclass) {}

  HRESULT GetName(BSTR* name) override {
    if (!name) return E_POINTER;
    *name = bstrFromUtf8(table_ ? table_->name() : coclass_->name);
    return S_OK;
  }
  HRESULT GetGuid(GUID* guid) override {
    if (!guid) return E_POINTER;
    *guid = table_ ? table_->iid() : coclass_->clsid;
    return S_OK;
  }
  HRESULT GetKind(TypeKind* kind) override {
    if (!kind) return E_POINTER;
    *kind = table_ ? TypeKind::dispatch : TypeKind::coclass;
    return S_OK;
  }
  HRESULT GetMemberCount(UINT* count) override {
    if (!count) return E_POINTER;
    *count = table_ ? static_cast<UINT>(table_->members().size()) : 0;
    return S_OK;
  }
  // The result points into the table's own member list and is not a copy, so the caller must not
  // free it. A coclass has no members here, so each index is refused for it.
  HRESULT GetMember(UINT index, const MemberDesc** member) override {
    if (!member) return E_POINTER;
    *member = nullptr;
    if (!table_ || index >= table_->members().size()) return DISP_E_BADINDEX;
    *member = &table_->members()[index];
    return S_OK;
  }
  HRESULT FindMember(DISPID dispid, WORD kinds, const MemberDesc** member) override {
    if (!member) return E_POINTER;
    *member = table_ ? table_->find(dispid, kinds) : nullptr;
    return *member ? S_OK : DISP_E_MEMBERNOTFOUND;
  }
  HRESULT GetIDsOfNames(OLECHAR** names, UINT count, DISPID* ids) override {
    return table_ ? idsOfNames(*table_, names, count, ids) : DISP_E_UNKNOWNNAME;
  }
  HRESULT GetImplTypeCount(UINT* count) override {
    if (!count) return E_POINTER;
    *count = static_cast<UINT>(implemented().size());
    return S_OK;
  }
  // Wraps the interface's table in a new object and detaches it from its ComPtr, so the caller
  // receives that one reference and must release it. flags may be null.
  HRESULT GetImplType(UINT index, ITypeInfo** info, int* flags) override {
    if (!info) return E_POINTER;
    *info = nullptr;
    const auto list = implemented();
    if (index >= list.size()) return DISP_E_BADINDEX;
    *info = makeTypeInfo(*list[index].first).detach();
    if (flags) *flags = list[index].second;
    return S_OK;
  }

private:
  // The default interface comes first, then the default source, and an absent one is left out.
  // With both set, index 0 is the interface and index 1 the source; with only a source, the source
  // is at index 0. For a table the list is empty, so GetImplTypeCount gives 0.
  std::vector<std::pair<const InterfaceTable*, int>> implemented() const {
    std::vector<std::pair<const InterfaceTable*, int>> list;
    if (!coclass_) return list;
    if (coclass_->defaultInterface) list.emplace_back(coclass_->defaultInterface, IMPLTYPEFLAG_FDEFAULT);
    if (coclass_->defaultSource)
      list.emplace_back(coclass_->defaultSource, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE);
    return list;
  }

  const InterfaceTable* table_ = nullptr;
  const CoClassDesc* coclass_ = nullptr;
};

}  // namespace

ComPtr<ITypeInfo> makeTypeInfo(const InterfaceTable& table) { return makeObject<TypeInfo>(table); }
ComPtr<ITypeInfo> makeTypeInfo(const CoClassDesc& coclass) { return makeObject<TypeInfo>(coclass); }

}  // namespace velmo::com
