/*
 * Turns pin connection events into text: each event method builds its whole line first and hands
 * it to Line, which holds the mutex just for the write, so that lines from different threads do
 * not mix.
 */
#include "filters/NegotiationTrace.h"

#include "dshow/guidnames.h"
#include "filters/GraphText.h"

namespace tavrimo::host {

std::string PinLabel(IPin *pin) {
  if (!pin) return "?";
  std::string owner;
  const std::string name = NameOf(pin, &owner);
  return "'" + owner + "'." + name;
}

// Flushed line by line, so that what was tried is already out if the connection then hangs.
void NegotiationTrace::Line(const std::string &text) {
  std::lock_guard<std::mutex> lock(mutex_);
  out_ << "negotiation: " << text << "\n" << std::flush;
}

void NegotiationTrace::Connecting(IPin *from, IPin *to) {
  Line(PinLabel(from) + " -> " + PinLabel(to) + ": connecting");
}

void NegotiationTrace::Connected(IPin *from, IPin *to, HRESULT hr) {
  Line(PinLabel(from) + " -> " + PinLabel(to) + ": " +
       (SUCCEEDED(hr) ? std::string("connected") : "not connected, " + dshow::HresultName(hr)));
}

void NegotiationTrace::Proposed(IPin *by, int position, const AM_MEDIA_TYPE &mt) {
  // Counted from one for the reader: position 0 is shown as (1).
  Line("  " + PinLabel(by) + " prefers (" + std::to_string(position + 1) + ") " +
       FormatDetails(mt));
}

void NegotiationTrace::Offered(IPin *from, IPin *to, const AM_MEDIA_TYPE &mt, HRESULT hr,
                               IPin *refuser, const std::string &why) {
  std::string text = "  " + PinLabel(from) + " offers " + FormatDetails(mt) + ": ";
  // `hr` and `why` are used for a refusal only.
  if (!refuser)
    text += "taken by " + PinLabel(to);
  else
    text += "refused by " + PinLabel(refuser) + ", " + dshow::HresultName(hr) +
            (why.empty() ? "" : ": " + why);
  Line(text);
}

} // namespace tavrimo::host
