// A stand-in for ffmpeg.exe in the Windows capture tests (there is no ffmpeg
// for Windows to run here):
//   ffmpeg's window capture arguments (-filter_complex gfxcapture=... ... -)
//       writes a short H.264 Annex B stream to standard output, the units of
//       FakeStream() each after a four-byte start code, then waits until it is
//       killed, as a capture runs until its session ends;
//   complain CODE LINE...
//       writes each LINE to standard error and exits with CODE.
// Anything else is told on standard error, with exit status 64.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "fake_ffmpeg_stream.h"

namespace {

void Write(DWORD stream, std::string_view bytes) {
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(stream), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

// What the capture gives ffmpeg, checked only as far as the way here can
// spoil it: the graph must arrive as one argument, its escaped commas with
// exactly one backslash each.
bool LooksLikeTheCapture(int argc, char** argv) {
  if (argc < 4) return false;
  const std::string_view graph = argv[2];
  return std::string_view(argv[1]) == "-filter_complex" && graph.starts_with("gfxcapture=hwnd=") &&
         graph.find("min(") != std::string_view::npos && graph.find("\\,") != std::string_view::npos &&
         graph.find("\\\\") == std::string_view::npos && std::string_view(argv[argc - 1]) == "-";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string_view(argv[1]) == "complain") {
    for (int i = 3; i < argc; ++i) Write(STD_ERROR_HANDLE, std::string(argv[i]) + "\n");
    return std::atoi(argv[2]);
  }
  if (!LooksLikeTheCapture(argc, argv)) {
    std::string told = "fake ffmpeg: unexpected arguments:";
    for (int i = 1; i < argc; ++i) told += std::string(" [") + argv[i] + "]";
    Write(STD_ERROR_HANDLE, told + "\n");
    return 64;
  }
  // A unit at a time, as the encoder hands them over.
  for (const auto& unit : quorinth::capture::testing::FakeStream()) {
    Write(STD_OUTPUT_HANDLE, std::string_view("\0\0\0\1", 4));
    Write(STD_OUTPUT_HANDLE, std::string_view(reinterpret_cast<const char*>(unit.data()), unit.size()));
  }
  ::Sleep(INFINITE);  // until the session's end kills it
  return 0;
}
