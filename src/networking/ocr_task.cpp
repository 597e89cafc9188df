#include "networking/ocr_task.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "core/allocator.h"
#include "core/duration.h"
#include "core/dynlib.h"
#include "core/json.h"
#include "core/log.h"
#include "networking/picture_change.h"

namespace quorinth::networking {
namespace {

// The engine's files live in "models" beside the executable.
Result<ocr::ModelPaths> ModelPathsBesideExecutable() {
  auto dir = ExecutableDir();
  if (!dir) return Fail(std::move(dir.error()));
  const std::filesystem::path models = *dir / "models";
  return ocr::ModelPaths{.Det = (models / "det.onnx").string(),
                         .Cls = (models / "cls.onnx").string(),
                         .Rec = (models / "rec.onnx").string(),
                         .Keys = (models / "dict.txt").string()};
}

void SendFailure(const std::function<std::shared_ptr<rtc::DataChannel>()>& ocrChannel) {
  if (auto channel = ocrChannel()) (void)channel->Send(kOCRFailed);
}

void SendReply(const std::function<std::shared_ptr<rtc::DataChannel>()>& ocrChannel, const std::string& reply) {
  if (auto channel = ocrChannel()) {
    if (auto sent = channel->Send(reply); !sent) log::Printf("Failed to send OCR data: {}", sent.error().Message());
  }
}

// The reply sent for a recognised picture.
struct Reply {
  std::string Text;  // the JSON array of the blocks
  std::size_t Blocks = 0;
};

// Recognises one picture and sends its reply, or the failure text. Returns the
// reply when the picture was read, nullopt when it was not (or its session
// ended meanwhile).
std::optional<Reply> Recognise(std::stop_token session, const streaming::Bytes& picture,
                               const Result<ocr::ModelPaths>& paths,
                               const std::function<std::shared_ptr<rtc::DataChannel>()>& ocrChannel,
                               const OCREngine& engine) {
  Result<void*> handle = paths ? engine.GetGlobalInstance(*paths, kOCRThreads) : Result<void*>(Fail(paths.error()));
  if (!handle) {
    log::Printf("Failed to initialize OCR: {}", handle.error().Message());
    SendFailure(ocrChannel);
    return std::nullopt;
  }

  const auto start = std::chrono::steady_clock::now();
  auto result = engine.DetectImgBytes(*handle, picture);
  // The engine cannot be interrupted; a session that ended meanwhile has no
  // viewer for the text, and the channel recorded now may be a later session's.
  if (session.stop_requested()) return std::nullopt;
  if (!result) {
    SendFailure(ocrChannel);
    return std::nullopt;
  }
  log::Printf("OCR extracted {} text blocks in {}", result->TextBlocks.size(),
              FormatDuration(std::chrono::steady_clock::now() - start));

  // A block the engine filled with a number JSON cannot carry is this
  // picture's failure; the stream and the next pictures go on.
  auto text = json::EncodeChecked(result->TextBlocks);
  if (!text) {
    log::Print(text.error().Message());
    SendFailure(ocrChannel);
    return std::nullopt;
  }
  SendReply(ocrChannel, *text);
  return Reply{.Text = std::move(*text), .Blocks = result->TextBlocks.size()};
}

// The last picture that was read, and what was sent for it.
struct LastRead {
  PictureThumbnail Thumbnail;
  Reply Sent;
};

}  // namespace

void RunOCRTask(std::stop_token session, std::shared_ptr<streaming::KeyFrameMailbox> frames,
                const std::function<std::shared_ptr<rtc::DataChannel>()>& ocrChannel, const OCREngine& engine) {
  // Without pictures the task only waits for the session to end: an empty
  // mailbox of its own gives that wait.
  if (!frames) frames = std::make_shared<streaming::KeyFrameMailbox>();
  // The executable does not move while it runs: its folder is looked up once.
  const Result<ocr::ModelPaths> paths = ModelPathsBesideExecutable();
  bool recognised = false;
  // Key frames keep coming while the window stands still (a menu, a page of
  // text); reading the same text again would only take the CPU from the
  // stream for the same answer.
  std::optional<LastRead> last;
  for (;;) {
    auto picture = frames->Take(session);
    if (!picture) break;
    if (!ocrChannel()) continue;
    // A picture too broken to reduce is left to the engine, which tells.
    auto thumbnail = PictureThumbnail::Of(*picture);
    if (last && thumbnail && thumbnail->SameAs(last->Thumbnail)) {
      log::Printf("OCR picture unchanged, sent its {} text blocks again", last->Sent.Blocks);
      SendReply(ocrChannel, last->Sent.Text);
      continue;
    }
    auto reply = Recognise(session, *picture, paths, ocrChannel, engine);
    recognised = true;
    // Only text that was read stands for later pictures: after a failure the
    // last text read still holds for a picture like its own.
    if (!reply) continue;
    if (thumbnail) {
      last = LastRead{.Thumbnail = *std::move(thumbnail), .Sent = *std::move(reply)};
    } else {
      last.reset();
    }
  }
  // Recognition's tensors, tens of megabytes, are free now but stay resident
  // with the allocator; the next session may be hours away.
  if (recognised) ReleaseFreeMemory();
}

}  // namespace quorinth::networking
