/*
 * Builds and starts the file-transfer task of one connection. The constructor keeps the executor
 * and the optional session settings. When the connection has a transport, it also keeps the
 * channel and queue of its files transport. start_task then picks one outcome: no task, a refusal,
 * a thread run as the customer, or a task on the executor in the home folder.
 */
#include "skrivbordsmiljo/filer.hpp"

#include "ravlon_grund/log.hpp"
#include "ravlon_transport/peer/peer.hpp"

namespace ravlon_guest::skrivbordsmiljo {

namespace sl = ravlon_guest::styrloop;

namespace {
constexpr std::string_view kLogTarget = "ravlon_guest::main";
}  // namespace

ConnectionFiles::ConnectionFiles(const sl::ConnectionParts& parts, const std::optional<FileTaskSettings>& settings)
    : executor_(parts.executor), settings_(settings) {
    if (parts.transport)
        channel_ = transfer::FilesChannel{parts.transport->files.channel, parts.transport->files.queue};
}

sl::TaskPtr ConnectionFiles::start_task(ravlon_grund::Receiver<bool> answers,
                                        ravlon_grund::Receiver<std::filesystem::path> files,
                                        std::shared_ptr<sl::ProgressSlot> progress) {
    if (!settings_ || !channel_) {
        LOG_WARN(kLogTarget, "ingen filkanal, filöverföringen startar inte");
        return nullptr;
    }
    // This returns before make_parts, so the answers, files and progress handed in are dropped
    // unused when this call returns.
    if (settings_->customer_unknown) {
        som_kunden::refuse_unknown_customer();
        return nullptr;
    }
    auto parts = transfer::make_parts(executor_, *channel_, settings_->ui, std::move(answers), std::move(files),
                                      std::move(progress));
    // With a customer lookup set, the parts go to the customer's own thread and settings_->home is
    // not used. Otherwise the channel runs on the executor in home, wrapped in a SpawnedTask.
    if (settings_->customer) return som_kunden::start_customer_thread(executor_, std::move(parts), settings_->customer);
    auto running = transfer::run_file_channel(std::move(parts), settings_->home);
    return std::make_unique<transfer::SpawnedTask>(executor_, std::move(running));
}

}  // namespace ravlon_guest::skrivbordsmiljo
