#include "ravlon_logg/fil.hpp"

#include <cstdio>
#include <string>
#include <utility>

#include "ravlon_plattform/fil.hpp"
#include "ravlon_plattform/sokvag.hpp"

namespace ravlon_logg::logg {
namespace {

bool plain_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

}  // namespace

std::shared_ptr<LogFile> open_plain_file_safely(const std::filesystem::path& path) {
    auto fd = ravlon_plattform::fil::open_append_safely(path);
    if (!fd) return nullptr;
    return std::make_shared<LogFile>(std::move(*fd));
}

std::shared_ptr<LogFile> open_rotating(const std::filesystem::path& folder, std::string_view name) {
    if (!plain_name(name)) return nullptr;
    auto path = folder / name;
    auto file = open_plain_file_safely(path);
    if (!file) return nullptr;
    const auto size = ravlon_plattform::fil::size_of(file->fd());
    if (!size) return nullptr;
    if (*size <= rotation_limit) return file;
    file.reset();
    auto aside = folder / rotated_name;
    (void)std::rename(path.c_str(), aside.c_str());  // a failed rename only means no rotation
    return open_plain_file_safely(path);
}

std::shared_ptr<LogFile> open_log_file(std::string_view name) {
    auto folder = ravlon_plattform::sokvag::log_folder();
    if (!folder) return nullptr;
    return open_rotating(*folder, name);
}

std::shared_ptr<LogFile> open_protected_log_file(std::string_view name) {
    const std::filesystem::path dir(ravlon_plattform::sokvag::protected_dir_path);
    (void)ravlon_plattform::sokvag::ensure_protected_dir(dir);
    return open_rotating(dir, name);
}

}  // namespace ravlon_logg::logg
