// What the host filter tests share: the shared test filters under the names the tests use
// (a source that delivers what the test pushes, a renderer that records what reaches it, a
// stand-in graph that records events), the media types a demultiplexer and a decoder offer the
// host's filters, and temporary files.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <streams.h>

#include "EventGraph.h"
#include "PushSource.h"
#include "TestRenderer.h"
#include "dshow/comptr.h"

namespace tavrimo::host::test {

using testfilters::EventGraph;
using testfilters::PushSource;
using testfilters::ReceivedSample;
using testfilters::TestRenderer;

// A VIDEOINFOHEADER type of the given subtype, FourCC and size, AvgTimePerFrame as given.
CMediaType VideoType(const GUID &subtype, DWORD compression, WORD bitCount, LONG width, LONG height,
                     REFERENCE_TIME avgTimePerFrame);
// The same with a VIDEOINFOHEADER2 carrying interlace flags, picture aspect ratio and control
// flags.
CMediaType VideoType2(const GUID &subtype, DWORD compression, WORD bitCount, LONG width,
                      LONG height, REFERENCE_TIME avgTimePerFrame, DWORD interlaceFlags,
                      DWORD aspectX, DWORD aspectY, DWORD controlFlags = 0);
CMediaType PcmType(WORD channels, DWORD rate, WORD bits);

// A temporary folder removed with everything in it at the end of the test.
class TempDir {
public:
  TempDir();
  ~TempDir();
  std::string Path(const std::string &name) const { return dir_ + "/" + name; }

private:
  std::string dir_;
};

std::vector<uint8_t> ReadBytes(const std::string &path);

// Every entry below the folder, hidden ones too, by its name relative to it: a link as
// "-> TARGET", a file as its bytes, a folder as "(folder)". What a run left, to hold against
// what was there before.
std::map<std::string, std::string> FolderEntries(const std::string &dir);

} // namespace tavrimo::host::test
