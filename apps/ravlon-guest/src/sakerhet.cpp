#include "sakerhet.hpp"

#include "ravlon_plattform/sokvag.hpp"

namespace ravlon_guest::sakerhet {

ravlon_grund::Result<void> ensure_protected_dir(const std::filesystem::path& dir) {
    return ravlon_plattform::sokvag::ensure_protected_dir(dir, 0);
}

}  // namespace ravlon_guest::sakerhet
