// What a graph's pin connections tried, as the host's own pins see it: each connection the
// graph attempts from the file source or to a renderer, every media type offered in it, by
// whom, and who took or refused it, with the HRESULT by name and the renderer's reason. The
// lines go out as they happen; connections are made on one thread at a time.
#pragma once

#include <mutex>
#include <ostream>
#include <string>

#include <streams.h>

namespace tavrimo::host {

class NegotiationTrace {
public:
  explicit NegotiationTrace(std::ostream &out) : out_(out) {}

  // The graph asks `from` to connect to `to`, and how that ended.
  void Connecting(IPin *from, IPin *to);
  void Connected(IPin *from, IPin *to, HRESULT hr);
  // A pin lists a type it prefers, at `position` of its list.
  void Proposed(IPin *by, int position, const AM_MEDIA_TYPE &mt);
  // `from` offered `to` the type: `refuser` is the pin that refused it (null when taken), `why`
  // its reason where it gives one.
  void Offered(IPin *from, IPin *to, const AM_MEDIA_TYPE &mt, HRESULT hr, IPin *refuser,
               const std::string &why = {});

private:
  void Line(const std::string &text);

  std::mutex mutex_;
  std::ostream &out_;
};

// "'filter'.pin".
std::string PinLabel(IPin *pin);

} // namespace tavrimo::host
