/*
 * Runs text commands against one automation control and writes the outcomes as lines of text.
 * execute parses a line, asks the control for the member's dispid, binds the arguments with the
 * type information fetched at construction, and passes them to invoke, which writes RESULT or
 * ERROR. Events come in through a sink holding its own copy of the writer, so those fired during a
 * call are written before its result.
 */
#include "examples/velmo-host/scriptHost.h"

#include "examples/velmo-host/lineProtocol.h"

namespace velmo::examples {

using namespace velmo::com;

namespace {

// The last choice of text for a failed call, when neither the exception info nor the error object
// has one.
std::string defaultText(HRESULT hr) {
  switch (hr) {
    case DISP_E_UNKNOWNNAME: return "Unknown name";
    case DISP_E_MEMBERNOTFOUND: return "Member not found";
    case DISP_E_BADPARAMCOUNT: return "Invalid number of parameters";
    case DISP_E_TYPEMISMATCH: return "Type mismatch";
    case DISP_E_OVERFLOW: return "Overflow";
    case DISP_E_NONAMEDARGS: return "Named arguments are not supported";
    case E_UNEXPECTED: return "Catastrophic failure";
    case E_NOTIMPL: return "Not implemented";
    default: return "Failed";
  }
}

// Prints each event as "EVENT Name arg ...", names from the event interface's description.
class EventPrinter final : public DispatchSink {
public:
  EventPrinter(ComPtr<ITypeInfo> events, ScriptHost::Writer write)
      : events_(std::move(events)), write_(std::move(write)) {}

  HRESULT Invoke(DISPID dispid, const IID&, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override {
    std::string line = "EVENT ";
    const MemberDesc* member = nullptr;
    if (events_ && SUCCEEDED(events_->FindMember(dispid, 0, &member))) {
      line += member->name;
    } else {
      line += hresultText(dispid);
    }
    // rgvarg holds the last argument first, so the loop counts down: with cArgs 2 the body sees i
    // = 1, then 0.
    if (params)
      for (UINT i = params->cArgs; i-- > 0;) line += " " + formatValue(params->rgvarg[i]);
    write_(line);
    return S_OK;
  }

private:
  ComPtr<ITypeInfo> events_;
  ScriptHost::Writer write_;
};

}  // namespace

ScriptHost::ScriptHost(ComPtr<IDispatch> control, Writer write)
    : control_(std::move(control)), write_(std::move(write)) {
  // The control must not be null. The result is not checked: without type information calls still
  // work, but their arguments are passed just as typed.
  control_->GetTypeInfo(0, 0, typeInfo_.out());
}

ScriptHost::~ScriptHost() { releaseControl(); }

bool ScriptHost::connectEvents() {
  auto provide = control_.as<IProvideClassInfo>();
  auto container = control_.as<IConnectionPointContainer>();
  if (!provide || !container) return false;
  ComPtr<ITypeInfo> coclass;
  if (FAILED(provide->GetClassInfo(coclass.out()))) return false;
  UINT count = 0;
  coclass->GetImplTypeCount(&count);
  for (UINT i = 0; i < count; ++i) {
    ComPtr<ITypeInfo> info;
    int flags = 0;
    // Only an interface flagged as a source is one the control calls out on; the first such one
    // decides the outcome.
    if (FAILED(coclass->GetImplType(i, info.out(), &flags)) || !(flags & IMPLTYPEFLAG_FSOURCE)) continue;
    IID iid;
    info->GetGuid(&iid);
    if (FAILED(container->FindConnectionPoint(iid, point_.out()))) return false;
    sink_ = ComPtr<IDispatch>(makeObject<EventPrinter>(info, write_).get());
    DWORD cookie = 0;
    return SUCCEEDED(point_->Advise(sink_.get(), &cookie));
  }
  return false;
}

// A second call finds the pointers already empty, so the destructor may follow an explicit
// release. From here on execute answers "No control".
void ScriptHost::releaseControl() {
  typeInfo_.reset();
  control_.reset();  // the control's last events still reach the sink
  point_.reset();
  sink_.reset();
}

void ScriptHost::writeError(HRESULT hr, const std::string& text) { write_(errorLine(hr, text)); }

void ScriptHost::execute(std::string_view line) {
  std::string error;
  auto command = parseCommand(line, &error);
  if (!command) {
    // An empty error marks a blank or comment line, which gets no answer.
    if (!error.empty()) writeError(DISP_E_TYPEMISMATCH, error);
    return;
  }
  if (!control_) {
    writeError(E_UNEXPECTED, "No control");
    return;
  }
  const auto dispid = memberId(command->name);
  if (!dispid) {
    writeError(DISP_E_UNKNOWNNAME, "Unknown name: " + command->name);
    return;
  }
  const WORD flags = invokeFlags(command->kind);
  const MemberDesc* member = nullptr;
  if (typeInfo_) typeInfo_->FindMember(*dispid, flags, &member);
  Arguments arguments;
  bindArguments(member, *command, arguments);
  invoke(*dispid, flags, arguments);
}

std::optional<DISPID> ScriptHost::memberId(const std::string& name) const {
  std::u16string wide = utf16FromUtf8(name);
  OLECHAR* names[] = {wide.data()};
  DISPID dispid = DISPID_UNKNOWN;
  if (FAILED(control_->GetIDsOfNames(IID_NULL, names, 1, 0, &dispid))) return std::nullopt;
  return dispid;
}

WORD ScriptHost::invokeFlags(Command::Kind kind) {
  if (kind == Command::Kind::get) return DISPATCH_PROPERTYGET;
  if (kind == Command::Kind::set) return DISPATCH_PROPERTYPUT;
  // Both flags together let a control answer a plain name with a property's value as well as with
  // a method call.
  return DISPATCH_METHOD | DISPATCH_PROPERTYGET;
}

void ScriptHost::bindArguments(const MemberDesc* member, Command& command, Arguments& bound) {
  // Out-parameters other than the return value are passed by reference, as a script's
  // variables would be, when the member's description says where they are.
  std::size_t ins = 0;
  // Counts what the caller has to type, the in and inout parameters: two for "Swap 1 2".
  if (member)
    for (const ParamDesc& p : member->params) ins += p.dir != ParamDir::out;
  // On a wrong count the arguments go through unchanged, and the control itself refuses the call.
  if (!member || command.kind != Command::Kind::call || ins != command.args.size()) {
    bound.args = std::move(command.args);
    bound.retval = true;
    return;
  }
  // The references point into outValues: it never grows past this size.
  bound.outValues.reserve(member->params.size());
  // For "Swap 1 2" args becomes 1, 2 and a reference to outValues[0], outs becomes {0}, and the
  // return value ends the loop. The answer then reads "2 1": the out-value, then the return value.
  std::size_t next = 0;
  for (const ParamDesc& p : member->params) {
    if (p.retval) {
      bound.retval = true;
      break;
    }
    if (p.dir == ParamDir::in) {
      bound.args.push_back(command.args[next++]);
      continue;
    }
    bound.outValues.emplace_back();
    if (p.dir == ParamDir::inout) bound.outValues.back() = command.args[next++];
    bound.args.push_back(Variant::ref(static_cast<VARIANT*>(&bound.outValues.back())));
    bound.outs.push_back(bound.outValues.size() - 1);
  }
}

void ScriptHost::invoke(DISPID dispid, WORD flags, Arguments& arguments) {
  // The copies are plain VARIANTs that share strings and references with arguments.args, which has
  // to outlive the call.
  std::vector<VARIANT> reversed(arguments.args.rbegin(), arguments.args.rend());
  DISPPARAMS params;
  params.rgvarg = reversed.empty() ? nullptr : reversed.data();
  params.cArgs = static_cast<UINT>(reversed.size());
  DISPID put = DISPID_PROPERTYPUT;
  // IDispatch expects the new value of a property as a named argument with this dispid.
  if (flags == DISPATCH_PROPERTYPUT) {
    params.rgdispidNamedArgs = &put;
    params.cNamedArgs = 1;
  }
  EXCEPINFO excep;
  Variant result;
  UINT argErr = 0;
  // Clears the thread's error object, so that a failure below cannot pick up the text of an
  // earlier call.
  SetErrorInfo(0, nullptr);
  const HRESULT hr = control_->Invoke(dispid, IID_NULL, 0, flags, &params, &result, &excep, &argErr);
  if (FAILED(hr)) {
    std::string text = utf8FromBstr(excep.bstrDescription);
    const std::string info = takeErrorText();
    if (text.empty()) text = info;
    if (text.empty()) text = defaultText(hr);
    clearExcepInfo(&excep);
    writeError(hr, text);
    return;
  }
  clearExcepInfo(&excep);
  std::string out = "RESULT " + hresultText(hr);
  for (std::size_t i : arguments.outs) out += " " + formatValue(arguments.outValues[i]);
  // A property that was set leaves the result empty, and its line ends after the code.
  if (arguments.retval && result.vt != VT_EMPTY) out += " " + formatValue(result);
  write_(out);
}

}  // namespace velmo::examples
