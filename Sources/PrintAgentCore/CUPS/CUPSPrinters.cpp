/*
 * Asks cupsd over IPP for one queue or for the whole list, and turns the printer groups of the
 * answer into CUPSQueue values. Both look-ups pick the attributes to request by detail, send the
 * request through IPP::send and hand the answer to queues(), along with a reader that supplies a
 * PPD only for full detail. The parser borrows attribute pointers from the answer, so the answer
 * has to outlive the parse. Names go into printer URIs percent-encoded byte by byte.
 */
#include "PrintAgentCore/CUPS/CUPSPrinters.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <string_view>

#include "PrintAgentCore/CUPS/IPP.hpp"
#include "PrintAgentCore/Foundation/Text.hpp"

namespace orvane::CUPSPrinters {
namespace {

const std::vector<std::string> kRequestedAttributes = {
    "printer-name", "printer-info", "printer-make-and-model", "printer-state-reasons", "media-supported",
    "media-size-supported",
};
// "printer-name" has to stay in both lists: queues() drops a group without it, and a queue would
// then look absent.
const std::vector<std::string> kPrintingAttributes = {"printer-name", "media-supported", "media-size-supported"};

const std::vector<std::string>& attributesFor(Detail detail) {
  return detail == Detail::full ? kRequestedAttributes : kPrintingAttributes;
}

std::optional<PPD> ppdFor(Detail detail, const std::string& queue) {
  if (detail == Detail::printing) return std::nullopt;
  return PPD::read(queue);
}

// Takes the first entry whose two dimensions are both ranges. Fixed sizes in the same list hold
// plain integers, so the look-up by range tag passes them over. A negative lower bound is raised
// to 0: -5 to 100 becomes 0 to 100, while -5 to -1 is skipped because its upper end is then below
// the lower.
std::optional<CUPSQueue::SizeRange> sizeRange(ipp_attribute_t* attribute) {
  int count = ippGetCount(attribute);
  for (int i = 0; i < count; ++i) {
    ipp_t* collection = ippGetCollection(attribute, i);
    if (!collection) continue;
    ipp_attribute_t* x = ippFindAttribute(collection, "x-dimension", IPP_TAG_RANGE);
    ipp_attribute_t* y = ippFindAttribute(collection, "y-dimension", IPP_TAG_RANGE);
    if (!x || !y) continue;
    int xUpper = 0, yUpper = 0;
    long xLower = std::max(0, ippGetRange(x, 0, &xUpper));
    long yLower = std::max(0, ippGetRange(y, 0, &yUpper));
    if (xUpper < xLower || yUpper < yLower) continue;
    return CUPSQueue::SizeRange{{xLower, xUpper}, {yLower, yUpper}};
  }
  return std::nullopt;
}

std::optional<std::string> firstString(ipp_attribute_t* attribute) {
  auto values = IPP::strings(attribute);
  if (values.empty()) return std::nullopt;
  return values.front();
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

std::vector<CUPSQueue> queues(ipp_t* answer, const std::function<std::optional<PPD>(const std::string&)>& readPPD) {
  std::vector<CUPSQueue> result;
  std::map<std::string, ipp_attribute_t*> pending;
  auto attribute = [&](const char* name) -> ipp_attribute_t* {
    auto found = pending.find(name);
    return found == pending.end() ? nullptr : found->second;
  };
  // Turns the attributes gathered so far into one queue, then clears them so that nothing leaks
  // into the next printer. With nothing gathered there is no name and no queue is added, so
  // calling it before the first printer group is harmless.
  auto finish = [&] {
    auto name = firstString(attribute("printer-name"));
    if (name && !name->empty()) {
      std::optional<PPD> ppd = readPPD(*name);
      CUPSQueue queue;
      queue.name = *name;
      queue.info = firstString(attribute("printer-info"));
      queue.stateReasons = IPP::strings(attribute("printer-state-reasons"));
      for (std::string& keyword : IPP::strings(attribute("media-supported"))) {
        // These keywords state the limits of custom sizes and are not papers to choose; the range
        // itself comes from "media-size-supported".
        if (startsWith(keyword, "custom_min_") || startsWith(keyword, "custom_max_")) continue;
        CUPSQueue::Media media{keyword, std::nullopt, std::nullopt};
        pwg_media_t* pwg = pwgMediaForPWG(keyword.c_str());
        // libcups may reuse the record behind this pointer at its next look-up, so the size is
        // copied out at once. "iso_a4_210x297mm" gives 21000 by 29700, in hundredths of a
        // millimetre. A keyword without a usable size stays in the list, with neither size nor
        // display name.
        if (pwg && pwg->width >= 1 && pwg->length >= 1) {
          media.size = CUPSQueue::Size{pwg->width, pwg->length};
          if (ppd) media.displayName = ppd->paperName(*media.size);
        }
        queue.media.push_back(std::move(media));
      }
      if (ipp_attribute_t* sizes = attribute("media-size-supported")) queue.customSizes = sizeRange(sizes);
      queue.isAirPrint = ppd && ppd->isAirPrint;
      queue.makeAndModel = firstString(attribute("printer-make-and-model"));
      result.push_back(std::move(queue));
    }
    pending.clear();
  };
  if (!answer) return result;
  for (ipp_attribute_t* a = ippFirstAttribute(answer); a; a = ippNextAttribute(answer)) {
    const char* name = ippGetName(a);
    // libcups marks the boundary between two groups with a nameless attribute.
    if (!name) {
      finish();
      continue;
    }
    if (ippGetGroupTag(a) == IPP_TAG_PRINTER) pending[name] = a;
  }
  // No separator need follow the last group, so it is finished here.
  finish();
  return result;
}

std::optional<std::vector<CUPSQueue>> installedQueues(Detail detail) {
  IPPPointer request(ippNewRequest(IPP_OP_CUPS_GET_PRINTERS));
  IPP::request(request.get(), attributesFor(detail));
  IPP::Exchange exchange = IPP::send(std::move(request), "/");
  // cupsd also gives this status when it has no queues at all, so it means an empty list and not a
  // failed look-up.
  if (exchange.status == IPP_STATUS_ERROR_NOT_FOUND) return std::vector<CUPSQueue>{};
  if (!exchange.answer || !IPP::isSuccess(exchange.status)) return std::nullopt;
  return queues(exchange.answer.get(), [detail](const std::string& name) { return ppdFor(detail, name); });
}

std::optional<std::optional<CUPSQueue>> installedQueue(const std::string& name, Detail detail) {
  IPPPointer request(ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES));
  ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, printerURI(name).c_str());
  IPP::request(request.get(), attributesFor(detail));
  IPP::Exchange exchange = IPP::send(std::move(request), "/");
  // The inner type is spelled out on purpose: a bare std::nullopt would empty the outer optional
  // and report that CUPS did not answer.
  if (exchange.status == IPP_STATUS_ERROR_NOT_FOUND) return std::optional<CUPSQueue>{};
  if (!exchange.answer || !IPP::isSuccess(exchange.status)) return std::nullopt;
  for (CUPSQueue& queue : queues(exchange.answer.get(), [detail](const std::string& n) { return ppdFor(detail, n); }))
    // cupsd finds queue names whatever their letter case; the agent's names are exact.
    if (textEqual(queue.name, name)) return std::optional<CUPSQueue>(std::move(queue));
  return std::optional<CUPSQueue>{};
}

std::string printerURI(const std::string& queue) { return "ipp://localhost/printers/" + pathSegment(queue); }

std::string pathSegment(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because a negative char is not valid for isalnum and would index outside kHex after
  // the shift. "a/b c" becomes "a%2Fb%20c": the slash is 0x2F, giving digits 2 and F.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c >= 0x80) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace orvane::CUPSPrinters
