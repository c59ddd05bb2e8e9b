// The build's settings: the version and where the update comes from and who
// signs it. They sit in a file of their own so that a second build of the
// program (another version, a key of its own) only compiles this file again.

#include "program.hpp"

namespace ravlon_guest::main {

const std::string_view kProgramVersion = RAVLON_VERSION_TEXT;

const std::string_view kDownloadAddress = RAVLON_DOWNLOAD_URL;

const UpdateSettings kUpdateSettings{
    .base = RAVLON_UPDATE_BASE,
    .public_key = RAVLON_UPDATE_PUBLIC_KEY,
    .signer = RAVLON_UPDATE_SIGNER,
};

}  // namespace ravlon_guest::main
