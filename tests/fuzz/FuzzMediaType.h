// Media types drawn from a fuzz input, for the negotiation targets: GUIDs picked from the
// lists a filter cares about (or any GUID), and a format block of any length and content,
// allocated to exactly its stated size so that a read past its end is seen.
#pragma once

#include <cstring>
#include <initializer_list>
#include <vector>

#include <streams.h>

#include "FuzzInput.h"

namespace tavrimo::fuzz {

inline GUID PickGuid(FuzzInput &in, std::initializer_list<const GUID *> known) {
  const uint8_t choice = in.U8();
  if (choice < known.size()) return **(known.begin() + choice);
  if (choice == 0xff) {
    GUID any{};
    any.Data1 = in.U32();
    any.Data2 = in.U16();
    any.Data3 = in.U16();
    for (auto &b : any.Data4) b = in.U8();
    return any;
  }
  // Most values pick a known one, so that the interesting paths stay close.
  return **(known.begin() + choice % known.size());
}

// The block: 2 bytes length (bits 0-11; bit 15: a length but no block),
// then a template choice that lays a bitmap header of its own size at `headerOffset` (bit 0;
// 4 + 4 bytes of width and height follow), then the block's bytes from the input (zeros
// once the input ends).
inline void FillFormat(FuzzInput &in, CMediaType &mt, size_t headerOffset) {
  const uint16_t lengthField = in.U16();
  const ULONG length = lengthField & 0x0fff;
  const uint8_t choices = in.U8();
  if (lengthField & 0x8000) {
    // What a careless upstream filter can hand over: a length without a block.
    mt.ResetFormatBuffer();
    mt.cbFormat = length;
    return;
  }
  std::vector<uint8_t> block(length, 0);
  size_t got = 0;
  const uint8_t *bytes = in.Bytes(length, &got);
  if (got) std::memcpy(block.data(), bytes, got);
  if ((choices & 1) && headerOffset + sizeof(BITMAPINFOHEADER) <= block.size()) {
    BITMAPINFOHEADER bmi{};
    bmi.biSize = sizeof(bmi);
    bmi.biWidth = static_cast<LONG>(in.U32());
    bmi.biHeight = static_cast<LONG>(in.U32());
    bmi.biPlanes = 1;
    bmi.biBitCount = static_cast<WORD>(in.U8() % 33);
    bmi.biSizeImage = in.U32();
    std::memcpy(block.data() + headerOffset, &bmi, sizeof(bmi));
  }
  mt.ResetFormatBuffer();
  if (length == 0) return; // an empty block has no pointer, as the type's copy expects
  if (BYTE *p = mt.AllocFormatBuffer(length)) std::memcpy(p, block.data(), length);
}

} // namespace tavrimo::fuzz
