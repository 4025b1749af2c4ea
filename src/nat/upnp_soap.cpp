// The UPnP transport: the router's HTTP exchanges on our own HTTP layer and the SOAP actions
// on them, the router's XML read by the parsers of parse.h.
#include "nat/upnp_soap.h"

#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include "platform/http.h"
#include "platform/text.h"

namespace monitor::nat::detail::upnp {
namespace {

using platform::LimitText;
using std::chrono::milliseconds;

// 16384 bytes. A longer reply is not cut and parsed: it comes back as a body error, so the action
// fails.
constexpr std::size_t kSoapReplyCap = 16u << 10;

// at.host may carry an interface (fe80::1%eth0), which no URL of ours does.
Fetched HttpCallTo(const parse::HttpUrl& at, const std::string& method, std::optional<std::string> body,
                   std::vector<std::pair<std::string, std::string>> headers, std::size_t cap,
                   const std::string& user_agent, const platform::Context& context,
                   const std::string& local_address = {}) {
  Fetched out;
  platform::http::Request request{method, at.host, at.port, at.target, std::move(headers), std::move(body)};
  platform::http::Options options;
  options.context = context;
  options.body_limit = cap;
  options.user_agent = user_agent;
  options.local_address = local_address;
  auto result = platform::http::Exchange(request, options);
  // Read before the result, so a cancel wins even over an exchange that completed: its reply is
  // dropped, and status and body keep their defaults.
  if (context.Cancelled()) {
    out.fault = Fault::kCancelled;
    return out;
  }
  // The exchange's only timer is its deadline: a failure at or past it is the deadline's.
  const bool late = Clock::now() >= context.Deadline();
  // Lateness only chooses the name of a failure. A whole reply that comes in just past the
  // deadline still counts as an answer.
  if (!result.ok()) {
    out.fault = late ? Fault::kTimeout : Fault::kRefused;
    return out;
  }
  if (result.value.body_error) {  // broken off or past its cap
    out.fault = late ? Fault::kTimeout : Fault::kMalformed;
    return out;
  }
  // Any HTTP status ends here, a 500 too, because routers send SOAP errors with that status and
  // the body holds their code. Callers must look at status themselves.
  out.fault = Fault::kNone;
  out.status = result.value.status;
  out.body = std::move(result.value.body);
  return out;
}

}  // namespace

std::string Failure(const std::string& action, int code) {
  const char* text = strupnperror(code);
  std::string out = "UPnP " + action + ": error " + std::to_string(code);
  // With no text for the code the message ends at the number, as in "UPnP AddPortMapping: error
  // 718".
  if (text != nullptr) out += std::string(" ") + text;
  return out;
}

std::string Silent(const std::string& action, milliseconds limit) {
  return "UPnP " + action + ": no answer within " + LimitText(limit);
}

Fetched HttpCall(const std::string& url, const std::string& method, std::optional<std::string> body,
                 std::vector<std::pair<std::string, std::string>> headers, std::size_t cap,
                 const std::string& user_agent, const platform::Context& context) {
  auto parsed = parse::ParseHttpUrl(url);
  // A URL that does not parse never reaches the network, and its fault is the same as for a broken
  // reply.
  if (!parsed) {
    Fetched out;
    out.fault = Fault::kMalformed;
    return out;
  }
  return HttpCallTo(*parsed, method, std::move(body), std::move(headers), cap, user_agent, context);
}

Fetched Post(const parse::HttpUrl& at, const std::string& soap_action, std::string body, const Igd& igd,
             const Bound& bound, const std::string& local_address) {
  // WithDeadline keeps the context's cancel and can only shorten its time: with 5 s left in the
  // context and 3 s in the bound, the exchange gets 3 s.
  return HttpCallTo(
      at, "POST", std::move(body),
      {{"Content-Type", "text/xml; charset=\"utf-8\""}, {"SOAPAction", soap_action}, {"Connection", "close"}},
      kSoapReplyCap, igd.user_agent, bound.context.WithDeadline(bound.End()), local_address);
}

Soap Call(const Igd& igd, const std::string& action, const SoapArgs& args, const Bound& bound) {
  Soap out;
  Fetched fetched;
  // Stands when control_url does not parse and nothing is sent; the default would report a
  // refusal.
  fetched.fault = Fault::kMalformed;
  if (auto at = parse::ParseHttpUrl(igd.control_url))
    fetched = Post(*at, "\"" + igd.service_type + "#" + action + "\"",
                   parse::SoapRequestBody(action, igd.service_type, args), igd, bound);
  out.fault = fetched.fault;
  if (fetched.fault != Fault::kNone) {
    out.code = UPNPCOMMAND_HTTP_ERROR;
    return out;
  }
  out.reply = parse::ParseSoapReply(fetched.body);
  // The router's own code goes before the HTTP status: a 500 carrying 718 gives 718, a 500 without
  // a code gives the HTTP error, and a 200 carrying a code is still a failure.
  if (out.reply.error_code) {
    out.code = *out.reply.error_code;
  } else if (fetched.status != 200) {
    out.code = UPNPCOMMAND_HTTP_ERROR;
  } else {
    out.code = UPNPCOMMAND_SUCCESS;
  }
  return out;
}

// Empty also for a refused or malformed exchange, which is left to Failed. Ask this first, since
// Failed would word a timeout as an HTTP error.
std::optional<Answer> Unanswered(const Soap& soap, const std::string& action, const Bound& bound) {
  if (soap.fault == Fault::kTimeout) return Answer::Failed(Fault::kTimeout, Silent(action, bound.limit));
  if (soap.fault == Fault::kCancelled)
    return Answer::Failed(Fault::kCancelled, "UPnP " + action + ": cancelled");
  return std::nullopt;
}

Answer Failed(const Soap& soap, const std::string& action) {
  // Success is not checked for here: a Soap with kNone and a success code would still come out as
  // a router error.
  if (soap.fault != Fault::kNone) return Answer::Failed(soap.fault, Failure(action, soap.code));
  return Answer::Failed(Fault::kRouterError, Failure(action, soap.code),
                        soap.code == UPNPCOMMAND_HTTP_ERROR ? 0 : soap.code);
}

}  // namespace monitor::nat::detail::upnp
