/*
 * A process-wide logger that masks registered secrets in each message, stamps it with local time
 * and writes it as one flushed line to standard error or a chosen file, and also to every live
 * Capture. One mutex guards all of this shared state, so lines never interleave and changes to
 * secrets or captures take effect between lines.
 */
#include "core/log.h"

#include <algorithm>
#include <ctime>

namespace quorinth::log {
namespace {

struct Logger {
  std::mutex mu;
  std::FILE* out = nullptr;  // nullptr means standard error
  // Captures are added by their constructors and removed by their destructors; Print calls each of
  // them while holding mu.
  std::vector<Capture*> captures;
  // Longest first, so a secret that contains another is masked whole.
  std::vector<std::string> secrets;
};

constexpr std::string_view kSecretMask = "[redacted]";

Logger& TheLogger() {
  static Logger* logger = new Logger;  // never destroyed: threads may log during exit
  return *logger;
}

std::string_view WithoutFinalBreak(std::string_view message) {
  // Only one trailing break is removed, so "a\n\n" becomes "a\n".
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  return message;
}

std::string Mask(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    // The search resumes past the inserted mask, so the mask is not searched again; with the
    // secret "ab", "xabab" becomes "x[redacted][redacted]".
    for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + kSecretMask.size())) {
      text.replace(pos, secret.size(), kSecretMask);
    }
  }
  return text;
}

}  // namespace

std::string FormatLine(std::string_view message, std::time_t when) {
  std::tm tm{};
  localtime_r(&when, &tm);
  // tm_year counts from 1900 and tm_mon from 0, hence the offsets.
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}\n", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, WithoutFinalBreak(message));
}

void Print(std::string_view message) {
  Logger& logger = TheLogger();
  std::lock_guard lock(logger.mu);
  // The message is masked once, and the same masked text goes to the output and to every Capture.
  const std::string masked = Mask(std::string(message), logger.secrets);
  const std::string line = FormatLine(masked, std::time(nullptr));
  std::FILE* out = logger.out != nullptr ? logger.out : stderr;
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
  for (Capture* capture : logger.captures) capture->Add(WithoutFinalBreak(masked));
}

void AddSecret(std::string_view secret) {
  if (secret.empty()) return;
  Logger& logger = TheLogger();
  std::lock_guard lock(logger.mu);
  // A duplicate is ignored, so the list holds each secret once.
  if (std::find(logger.secrets.begin(), logger.secrets.end(), secret) != logger.secrets.end()) return;
  logger.secrets.emplace_back(secret);
  std::stable_sort(logger.secrets.begin(), logger.secrets.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

std::string Redact(std::string_view text) {
  Logger& logger = TheLogger();
  std::lock_guard lock(logger.mu);
  return Mask(std::string(text), logger.secrets);
}

void SetOutput(std::FILE* file) {
  Logger& logger = TheLogger();
  std::lock_guard lock(logger.mu);
  logger.out = file;
}

Capture::Capture() {
  Logger& logger = TheLogger();
  std::lock_guard lock(logger.mu);
  // This runs under the logger's mutex, so a Print in progress never sees a half-updated list, and
  // once the destructor has erased it no Print calls this capture again.
  logger.captures.push_back(this);
}

Capture::~Capture() {
  Logger& logger = TheLogger();
  std::lock_guard lock(logger.mu);
  std::erase(logger.captures, this);
}

void Capture::Add(std::string_view message) {
  std::lock_guard lock(mu_);
  lines_.emplace_back(message);
  cv_.notify_all();
}

std::vector<std::string> Capture::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

bool Capture::Contains(std::string_view needle) const {
  return Count(needle) > 0;
}

std::size_t Capture::Count(std::string_view needle) const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(std::count_if(
      lines_.begin(), lines_.end(), [&](const std::string& line) { return line.find(needle) != std::string::npos; }));
}

bool Capture::WaitFor(std::string_view needle, std::stop_token token) const {
  std::unique_lock lock(mu_);
  // The stop_token overload returns the predicate's value, so a needle already logged gives true
  // even with a cancelled token. Each wake rescans every line.
  return cv_.wait(lock, token, [&] {
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& line) { return line.find(needle) != std::string::npos; });
  });
}

}  // namespace quorinth::log
