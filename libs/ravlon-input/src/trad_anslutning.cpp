/*
 * Gives each thread its own window tree and injector, opened on the first call and kept in a
 * thread_local until the thread ends. A failed open leaves null and is tried again on the next
 * call.
 */
#include "trad_anslutning.hpp"

#include <memory>

namespace ravlon_input::input {

ravlon_plattform::fonstertrad::WindowTree* thread_window_tree() {
    thread_local std::unique_ptr<ravlon_plattform::fonstertrad::WindowTree> tree;
    if (!tree) {
        if (auto opened = ravlon_plattform::fonstertrad::WindowTree::open()) tree = std::move(*opened);
    }
    return tree.get();
}

ravlon_plattform::inmatning::Injector* thread_injector() {
    thread_local std::unique_ptr<ravlon_plattform::inmatning::Injector> injector;
    if (!injector) {
        if (auto opened = ravlon_plattform::inmatning::Injector::open()) injector = std::move(*opened);
    }
    return injector.get();
}

}  // namespace ravlon_input::input
