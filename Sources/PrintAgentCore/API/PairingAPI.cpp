// The calls about this computer rather than a job: pairing look-up and redeem, the heartbeat and
// the printer list.
#include "PrintAgentCore/API/PrintAgentAPI.hpp"
#include "PrintAgentCore/PairingStore.hpp"
#include "PrintAgentCore/Printers/ReportedPrinter.hpp"

namespace orvane {

PrintAgentAPI::PairingCodeStore PrintAgentAPI::PairingCodeStore::fromJSON(const JSON& value) {
  PairingCodeStore store;
  store.storeName = json::requireString(value, "storeName");
  store.storeDomain = json::optionalString(value, "storeDomain");
  // Folded here because operator== compares presence first: without this, an empty domain and a
  // missing one would count as different stores.
  if (store.storeDomain && store.storeDomain->empty()) store.storeDomain.reset();
  return store;
}

PrintAgentAPI::Heartbeat PrintAgentAPI::Heartbeat::fromJSON(const JSON& value) {
  return Heartbeat{json::requireBool(value, "updateRequired")};
}

Task<PrintAgentAPI::PairingCodeStore> PrintAgentAPI::lookUpPairingCode(std::string code) const {
  OrderedJSON body = {{"code", std::move(code)}};
  // Passes no key, so request() leaves out the authorization header and the look-up does not
  // depend on an existing pairing.
  co_return co_await send<PairingCodeStore>("POST", "pairing/lookup", std::nullopt, std::move(body), 60);
}

Task<Pairing> PrintAgentAPI::redeemPairingCode(std::string code, std::string computerName,
                                               std::optional<DeviceKey> replacing) const {
  OrderedJSON body = OrderedJSON::object();
  body["code"] = std::move(code);
  body["computerName"] = std::move(computerName);
  body["appVersion"] = appVersion_;
  // A key being replaced travels in the authorization header, not in the body. Without one the
  // header is left out and the body stays the same.
  co_return co_await send<Pairing>("POST", "pairing/redeem", std::move(replacing), std::move(body), 60);
}

Task<PrintAgentAPI::Heartbeat> PrintAgentAPI::heartbeat(DeviceKey key) const {
  // A POST with no body, so request() adds no content-type header either.
  co_return co_await send<Heartbeat>("POST", "heartbeat", std::move(key), std::nullopt, 15);
}

Task<void> PrintAgentAPI::reportPrinters(std::vector<ReportedPrinter> printers, DeviceKey key) const {
  // Starts as an array so that an empty printer list goes out as [] and not as null, which a
  // default-constructed JSON value would give.
  OrderedJSON list = OrderedJSON::array();
  for (const ReportedPrinter& printer : printers) list.push_back(OrderedJSON(printer.toJSON()));
  OrderedJSON body = OrderedJSON::object();
  body["printers"] = std::move(list);
  // The decoded value is dropped, but decoding still matters: an answer without a readable
  // acknowledgement throws.
  co_await send<Acknowledgement>("PUT", "printers", std::move(key), std::move(body), 10);
}

}  // namespace orvane
