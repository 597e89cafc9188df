#pragma once

// Getting the web view's runtime when it is missing. The user is asked first;
// on yes, Microsoft's installer is downloaded, and run only once its
// Authenticode signature holds and names Microsoft as the signer: a file that
// a network in between could have swapped never starts.

#include <filesystem>
#include <functional>
#include <string>

#include "core/error.h"

namespace quorinth::platform {

// The steps, each replaceable (tests put their own in place of the message
// boxes, the download and the run; the check is the real one).
struct RuntimeSetup {
  // A yes/no question to the user; true for yes.
  std::function<bool(const std::string& question)> ask;
  // Tells the user something went wrong.
  std::function<void(const std::string& message)> tell;
  // Writes the installer to `file`.
  std::function<Status(const std::filesystem::path& file)> download;
  // Succeeds only for a file whose signature holds and names Microsoft.
  std::function<Status(const std::filesystem::path& file)> verify;
  // Runs the installer and waits for its end.
  std::function<Status(const std::filesystem::path& file)> run;
};

// The real steps: message boxes titled `title`, the download of Microsoft's
// bootstrapper, VerifyMicrosoftSignature and the installer started with the
// shell.
RuntimeSetup SystemRuntimeSetup(const std::string& title);

// The file's Authenticode signature holds (WinVerifyTrust, revocation
// checked) and its signer is "Microsoft Corporation".
Status VerifyMicrosoftSignature(const std::filesystem::path& file);

// Asks the user and, on yes, downloads, checks and runs the installer in a
// folder of its own under `workFolder`, removed afterwards. Succeeds when the
// installer ran to its end (the caller looks for the runtime again); an error
// when the user said no or a step failed (the user has been told).
Status OfferRuntime(const RuntimeSetup& setup, const std::filesystem::path& workFolder);

}  // namespace quorinth::platform
