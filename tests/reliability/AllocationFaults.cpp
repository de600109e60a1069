/*
 * Interposes allocating functions of FFmpeg, COM and C++ so that one chosen call can be made to
 * fail. Each wrapper first asks Inject, which counts the call under its function name and module
 * offset and says whether it is the chosen one; if not, the wrapper hands on to the definition
 * found by Real. A typical use is a run under Watch, then Sites to list what was called, then runs
 * with FailAt for a site and an occurrence, each ended by Stop. The site list and the chosen
 * failure are shared by all threads and guarded by one mutex, while an atomic flag lets calls pass
 * without locking when nothing is watched.
 */
#include "AllocationFaults.h"

#include <dlfcn.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/fifo.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <objbase.h>

namespace tavrimo::reliability::faults {
namespace {

// Compared with the last path component of the loaded object, so the folder it is loaded from
// doesn't matter.
constexpr const char *kModuleName = "Transform.ax";

std::atomic<bool> watching{false};
std::mutex lock;
std::vector<Site> sites;
const char *failFunction = nullptr;
uintptr_t failOffset = 0;
size_t failOccurrence = 0;
bool failed = false;

// The module's offset of a return address, or nothing when the caller is not the module.
bool ModuleOffset(void *returnAddress, uintptr_t *offset) {
  // Subtracting the load base makes the offset independent of where the module is mapped: a return
  // address of 0x7f0000001234 in a module based at 0x7f0000000000 gives 0x1234. A site recorded in
  // one run can therefore be matched in another process.
  Dl_info info{};
  if (!dladdr(returnAddress, &info) || !info.dli_fname) return false;
  const char *slash = std::strrchr(info.dli_fname, '/');
  if (std::strcmp(slash ? slash + 1 : info.dli_fname, kModuleName) != 0) return false;
  *offset =
      reinterpret_cast<uintptr_t>(returnAddress) - reinterpret_cast<uintptr_t>(info.dli_fbase);
  return true;
}

// True when this call is to fail.
bool Inject(const char *function, void *returnAddress) {
  // The flag is tested before the address lookup and the lock, so calls outside a watched run cost
  // little and are not counted.
  if (!watching.load(std::memory_order_acquire)) return false;
  uintptr_t offset = 0;
  if (!ModuleOffset(returnAddress, &offset)) return false;
  std::lock_guard<std::mutex> guard(lock);
  Site *site = nullptr;
  for (Site &s : sites)
    if (s.offset == offset && std::strcmp(s.function, function) == 0) site = &s;
  // The pointer into the vector stays valid because nothing else is added before the lock is
  // released.
  if (!site) site = &sites.emplace_back(Site{function, offset, 0});
  ++site->calls;
  // The count was raised just above, so occurrences start at 1. With failOccurrence 3, the first
  // two calls pass, the third fails, and the fourth passes again because the match is exact.
  if (failFunction && std::strcmp(failFunction, function) == 0 && failOffset == offset &&
      site->calls == failOccurrence) {
    failed = true;
    return true;
  }
  return false;
}

// RTLD_NEXT searches the objects after this one, so a wrapper finds the library's function and not
// itself. A missing symbol aborts, since there would be nothing to hand the call on to.
template <typename F>
F Real(const char *name) {
  void *found = dlsym(RTLD_NEXT, name);
  if (!found) std::abort();
  return reinterpret_cast<F>(found);
}

void Begin(const char *function, uintptr_t offset, size_t occurrence) {
  std::lock_guard<std::mutex> guard(lock);
  sites.clear();
  failFunction = function;
  failOffset = offset;
  failOccurrence = occurrence;
  failed = false;
  // The flag is raised last, with release order, so a thread that sees it set also sees the
  // cleared list and the new target.
  watching.store(true, std::memory_order_release);
}

} // namespace

std::string Site::Name() const {
  char text[96];
  // The result looks like "av_frame_alloc from +0x1234". The longest name used here, 31
  // characters, with 16 hex digits takes 56 characters, well within the buffer.
  std::snprintf(text, sizeof text, "%s from +0x%zx", function, static_cast<size_t>(offset));
  return text;
}

// A null function matches no call, so every call is counted and none fails.
void Watch() { Begin(nullptr, 0, 0); }
void FailAt(const Site &site, size_t occurrence) { Begin(site.function, site.offset, occurrence); }

// The list and the result survive until the next Watch or FailAt, so Sites can still be read after
// this.
bool Stop() {
  watching.store(false, std::memory_order_release);
  std::lock_guard<std::mutex> guard(lock);
  return failed;
}

std::vector<Site> Sites() {
  std::lock_guard<std::mutex> guard(lock);
  return sites;
}

} // namespace tavrimo::reliability::faults

using tavrimo::reliability::faults::Inject;
using tavrimo::reliability::faults::Real;
// This has to be a macro: expanded in a wrapper, it gives the address the wrapper returns to.
// Inside Inject it would give a place in the wrapper itself.
#define CALLER __builtin_return_address(0)

extern "C" {

AVCodecContext *avcodec_alloc_context3(const AVCodec *codec) {
  if (Inject("avcodec_alloc_context3", CALLER)) return nullptr;
  // The lookup runs once, on the first call that is handed on, and initialisation of a local
  // static is thread-safe.
  static auto real = Real<AVCodecContext *(*)(const AVCodec *)>("avcodec_alloc_context3");
  return real(codec);
}

int avcodec_open2(AVCodecContext *context, const AVCodec *codec, AVDictionary **options) {
  if (Inject("avcodec_open2", CALLER)) return AVERROR(ENOMEM);
  static auto real =
      Real<int (*)(AVCodecContext *, const AVCodec *, AVDictionary **)>("avcodec_open2");
  return real(context, codec, options);
}

int avcodec_send_packet(AVCodecContext *context, const AVPacket *packet) {
  // An injected failure returns before the decoder sees the packet, so nothing of it is consumed.
  if (Inject("avcodec_send_packet", CALLER)) return AVERROR(ENOMEM);
  static auto real = Real<int (*)(AVCodecContext *, const AVPacket *)>("avcodec_send_packet");
  return real(context, packet);
}

AVFrame *av_frame_alloc(void) {
  if (Inject("av_frame_alloc", CALLER)) return nullptr;
  static auto real = Real<AVFrame *(*)()>("av_frame_alloc");
  return real();
}

AVPacket *av_packet_alloc(void) {
  if (Inject("av_packet_alloc", CALLER)) return nullptr;
  static auto real = Real<AVPacket *(*)()>("av_packet_alloc");
  return real();
}

int av_new_packet(AVPacket *packet, int size) {
  if (Inject("av_new_packet", CALLER)) return AVERROR(ENOMEM);
  static auto real = Real<int (*)(AVPacket *, int)>("av_new_packet");
  return real(packet, size);
}

int av_image_alloc(uint8_t *pointers[4], int linesizes[4], int w, int h, enum AVPixelFormat format,
                   int align) {
  if (Inject("av_image_alloc", CALLER)) return AVERROR(ENOMEM);
  static auto real =
      Real<int (*)(uint8_t **, int *, int, int, AVPixelFormat, int)>("av_image_alloc");
  return real(pointers, linesizes, w, h, format, align);
}

AVFifo *av_fifo_alloc2(size_t elements, size_t elementSize, unsigned int flags) {
  if (Inject("av_fifo_alloc2", CALLER)) return nullptr;
  static auto real = Real<AVFifo *(*)(size_t, size_t, unsigned int)>("av_fifo_alloc2");
  return real(elements, elementSize, flags);
}

int av_fifo_grow2(AVFifo *fifo, size_t more) {
  if (Inject("av_fifo_grow2", CALLER)) return AVERROR(ENOMEM);
  static auto real = Real<int (*)(AVFifo *, size_t)>("av_fifo_grow2");
  return real(fifo, more);
}

// Only a write that makes the FIFO grow allocates.
int av_fifo_write(AVFifo *fifo, const void *data, size_t elements) {
  // With room for 3 elements, writing 3 is neither counted nor failed, while writing 4 is. The
  // order of the conditions matters, because Inject counts whenever it is reached.
  if (fifo && elements > av_fifo_can_write(fifo) && Inject("av_fifo_write (growing)", CALLER))
    return AVERROR(ENOMEM);
  static auto real = Real<int (*)(AVFifo *, const void *, size_t)>("av_fifo_write");
  return real(fifo, data, elements);
}

AVCodecParserContext *av_parser_init(int codecId) {
  if (Inject("av_parser_init", CALLER)) return nullptr;
  static auto real = Real<AVCodecParserContext *(*)(int)>("av_parser_init");
  return real(codecId);
}

struct SwsContext *sws_alloc_context(void) {
  if (Inject("sws_alloc_context", CALLER)) return nullptr;
  static auto real = Real<SwsContext *(*)()>("sws_alloc_context");
  return real();
}

// The context stays allocated, not ready, as after a failure of the library's own.
int sws_init_context(struct SwsContext *context, SwsFilter *srcFilter, SwsFilter *dstFilter) {
  if (Inject("sws_init_context", CALLER)) return AVERROR(ENOMEM);
  static auto real = Real<int (*)(SwsContext *, SwsFilter *, SwsFilter *)>("sws_init_context");
  return real(context, srcFilter, dstFilter);
}

AVBufferRef *av_buffer_create(uint8_t *data, size_t size, void (*release)(void *, uint8_t *),
                              void *opaque, int flags) {
  // On failure release is not called, so the data still belongs to the caller.
  if (Inject("av_buffer_create", CALLER)) return nullptr;
  static auto real =
      Real<AVBufferRef *(*)(uint8_t *, size_t, void (*)(void *, uint8_t *), void *, int)>(
          "av_buffer_create");
  return real(data, size, release, opaque, flags);
}

// As the library does on failure: the context given is freed and the pointer cleared.
int swr_alloc_set_opts2(struct SwrContext **ps, AVChannelLayout *outLayout,
                        enum AVSampleFormat outFormat, int outRate, AVChannelLayout *inLayout,
                        enum AVSampleFormat inFormat, int inRate, int logOffset, void *logContext) {
  if (Inject("swr_alloc_set_opts2", CALLER)) {
    if (ps) swr_free(ps);
    return AVERROR(ENOMEM);
  }
  static auto real =
      Real<int (*)(SwrContext **, AVChannelLayout *, AVSampleFormat, int, AVChannelLayout *,
                   AVSampleFormat, int, int, void *)>("swr_alloc_set_opts2");
  return real(ps, outLayout, outFormat, outRate, inLayout, inFormat, inRate, logOffset, logContext);
}

int swr_init(struct SwrContext *context) {
  if (Inject("swr_init", CALLER)) return AVERROR(ENOMEM);
  static auto real = Real<int (*)(SwrContext *)>("swr_init");
  return real(context);
}

} // extern "C"

LPVOID CoTaskMemAlloc(SIZE_T size) {
  if (Inject("CoTaskMemAlloc", CALLER)) return nullptr;
  // This function has C++ linkage, so dlsym needs its mangled name; the operators below are looked
  // up the same way.
  static auto real = Real<LPVOID (*)(SIZE_T)>("_Z14CoTaskMemAllocm");
  return real(size);
}

// Failure is reported as null, never as an exception. Memory that is returned comes from the real
// operator, so the ordinary operator delete still matches it.
void *operator new(std::size_t size, const std::nothrow_t &tag) noexcept {
  if (Inject("operator new (nothrow)", CALLER)) return nullptr;
  static auto real = Real<void *(*)(std::size_t, const std::nothrow_t &)>("_ZnwmRKSt9nothrow_t");
  return real(size, tag);
}

void *operator new[](std::size_t size, const std::nothrow_t &tag) noexcept {
  if (Inject("operator new[] (nothrow)", CALLER)) return nullptr;
  static auto real = Real<void *(*)(std::size_t, const std::nothrow_t &)>("_ZnamRKSt9nothrow_t");
  return real(size, tag);
}

void *operator new(std::size_t size, std::align_val_t align, const std::nothrow_t &tag) noexcept {
  if (Inject("operator new (aligned, nothrow)", CALLER)) return nullptr;
  static auto real = Real<void *(*)(std::size_t, std::align_val_t, const std::nothrow_t &)>(
      "_ZnwmSt11align_val_tRKSt9nothrow_t");
  return real(size, align, tag);
}
