// The HTTPS client of the log upload, on libcurl.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include <curl/curl.h>

#include "ravlon_logg/uppladdning.hpp"

namespace ravlon_logg::logg {
namespace {

using ravlon_grund::fail;
using ravlon_grund::Result;

// At process exit the detached upload thread may be inside a request while the
// TLS library's own exit handler frees its state under it. Our handler runs
// first (it is registered later): it aborts a request in flight, waits a
// bounded time for it to let go, and lets no new one begin.
struct ExitGuard {
    std::timed_mutex in_use;
    std::atomic<bool> exiting{false};
};

ExitGuard& exit_guard() {
    static auto* guard = new ExitGuard;
    return *guard;
}

void at_process_exit() {
    auto& guard = exit_guard();
    guard.exiting.store(true);
    // Kept locked on success: the process is ending.
    static_cast<void>(guard.in_use.try_lock_for(std::chrono::seconds(2)));
}

int abort_when_exiting(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return exit_guard().exiting.load() ? 1 : 0;
}

// The answer's body means nothing to the uploader.
std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

bool header_safe(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < 0x21 || c > 0x7E) return false;
    return true;
}

class CurlTransport final : public Transport {
public:
    CurlTransport(CURL* handle, curl_slist* headers) : handle_(handle), headers_(headers) {}
    ~CurlTransport() override {
        curl_easy_cleanup(handle_);
        curl_slist_free_all(headers_);
    }
    CurlTransport(const CurlTransport&) = delete;
    CurlTransport& operator=(const CurlTransport&) = delete;

    std::optional<long> post(const std::string& body) override {
        auto& guard = exit_guard();
        std::lock_guard in_use(guard.in_use);
        if (guard.exiting.load()) return std::nullopt;
        curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, body.data());
        const CURLcode rc = curl_easy_perform(handle_);
        // Copied fields are not kept past this request.
        curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, nullptr);
        if (rc != CURLE_OK) return std::nullopt;
        long status = 0;
        if (curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status == 0) return std::nullopt;
        return status;
    }

private:
    CURL* handle_;
    curl_slist* headers_;
};

}  // namespace

Result<std::unique_ptr<Transport>> make_curl_transport(CurlSettings settings) {
    if (settings.endpoint.rfind("https://", 0) != 0) return fail("loggmottagarens adress är inte https");
    // The key goes into a header line: nothing that could end or split it.
    if (!header_safe(settings.key)) return fail("nyckeln för loggmottagaren saknas eller är ogiltig");

    static std::once_flag global_init;
    static CURLcode init_rc = CURLE_OK;
    std::call_once(global_init, [] {
        init_rc = curl_global_init(CURL_GLOBAL_DEFAULT);
        if (init_rc == CURLE_OK) std::atexit(at_process_exit);
    });
    if (init_rc != CURLE_OK) return fail("libcurl kunde inte startas");

    CURL* handle = curl_easy_init();
    if (handle == nullptr) return fail("libcurl kunde inte skapa en förfrågan");
    curl_slist* headers = nullptr;
    for (const std::string& line :
         {"X-API-Key: " + settings.key, std::string("Content-Type: application/json"), std::string("Expect:")}) {
        curl_slist* grown = curl_slist_append(headers, line.c_str());
        if (grown == nullptr) {
            curl_slist_free_all(headers);
            curl_easy_cleanup(handle);
            return fail("libcurl kunde inte skapa en förfrågan");
        }
        headers = grown;
    }
    auto transport = std::make_unique<CurlTransport>(handle, headers);

    bool ok = true;
    auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(handle, option, value) == CURLE_OK; };
    set(CURLOPT_URL, settings.endpoint.c_str());
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_POST, 1L);
    set(CURLOPT_HTTPHEADER, headers);
    set(CURLOPT_USERAGENT, settings.user_agent.c_str());
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(settings.limit.count()));
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_WRITEFUNCTION, &discard);
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, &abort_when_exiting);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    // OpenSSL would otherwise take any certificate in the store as an anchor,
    // a lone server certificate included.
    set(CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NO_PARTIALCHAIN));
    if (!settings.ca_file.empty()) {
        set(CURLOPT_CAINFO, settings.ca_file.c_str());
        set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    if (!ok) return fail("libcurl tog inte emot inställningarna");
    return transport;
}

}  // namespace ravlon_logg::logg
