// tavrimo-decode: decodes the MPEG video and sound of a file through a filter graph.
#include <iostream>

#include "app/DecodeOptions.h"
#include "app/DecodeSession.h"
#include "filters/HostPlatform.h"

int main(int argc, char **argv) {
  using namespace tavrimo::host;
  file::HoldStandardDescriptors();
  IgnoreClosedPipes();
  Utf8Arguments arguments(argc, argv);
  ParsedCommandLine parsed =
      ParseDecodeOptions(arguments.argc(), arguments.argv(), std::cout, std::cerr);
  if (!parsed.options) return parsed.exitStatus;
  WatchForInterrupts();
  DecodeSession session(std::move(*parsed.options), std::cout, std::cerr,
                        StandardErrorIsTerminal());
  return session.Run();
}
