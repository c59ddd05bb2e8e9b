#include "ravlon_logg/uppladdning.hpp"

// Placeholder until the uploader lands: no upload runs.
namespace ravlon_logg::logg {

bool start_upload(UploadStart) { return false; }
void on_log_line(std::string_view) {}
void flush() {}

}  // namespace ravlon_logg::logg
