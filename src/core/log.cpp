#include "core/log.h"

#include <algorithm>
#include <ctime>

namespace quorinth::log {
namespace {

struct Logger {
  std::mutex mu;
  std::FILE* out = nullptr;  // nullptr means standard error
  std::vector<Capture*> captures;
};

Logger& TheLogger() {
  static Logger* logger = new Logger;  // never destroyed: threads may log during exit
  return *logger;
}

std::string_view WithoutFinalBreak(std::string_view message) {
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  return message;
}

}  // namespace

std::string FormatLine(std::string_view message, std::time_t when) {
  std::tm tm{};
  localtime_r(&when, &tm);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}\n", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, WithoutFinalBreak(message));
}

void Print(std::string_view message) {
  const std::string line = FormatLine(message, std::time(nullptr));
  Logger& logger = TheLogger();
  std::lock_guard lock(logger.mu);
  std::FILE* out = logger.out != nullptr ? logger.out : stderr;
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
  for (Capture* capture : logger.captures) capture->Add(WithoutFinalBreak(message));
}

void SetOutput(std::FILE* file) {
  Logger& logger = TheLogger();
  std::lock_guard lock(logger.mu);
  logger.out = file;
}

Capture::Capture() {
  Logger& logger = TheLogger();
  std::lock_guard lock(logger.mu);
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
  return cv_.wait(lock, token, [&] {
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& line) { return line.find(needle) != std::string::npos; });
  });
}

}  // namespace quorinth::log
