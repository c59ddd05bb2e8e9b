// The WebSocket's connect: resolve, TCP and TLS with the host check; the
// upgrade is in websocket_upgrade.cpp. It runs on the connection's strand; the deadline is the caller's.

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "websocket_stream.hpp"

namespace ravlon_transport::signaling {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace io {

namespace {

using Impl = WebSocket::Impl;

std::string ssl_failure_text(Impl& im, const boost::system::error_code& ec) {
    const long verify = SSL_get_verify_result(im.io->ws.next_layer().native_handle());
    if (verify != X509_V_OK) return fmt::format("{}: {}", ec.message(), X509_verify_cert_error_string(verify));
    return ec.message();
}

bool is_ip_literal(const std::string& host) {
    boost::system::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

}  // namespace

tl::expected<std::shared_ptr<Impl>, std::string> make(asio::any_io_executor executor) {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    SSL_CTX* native = ctx->native_handle();
    // The system's roots, or SSL_CERT_FILE / SSL_CERT_DIR when set; nothing
    // is built in.
    if (SSL_CTX_set_default_verify_paths(native) != 1) return tl::unexpected(std::string("inga rotcertifikat"));
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    ctx->set_verify_mode(asio::ssl::verify_peer);
    auto strand = asio::make_strand(std::move(executor));
    auto stream = std::make_unique<Impl::Io>(strand, std::move(ctx));
    return std::make_shared<Impl>(std::move(strand), std::move(stream));
}

asio::awaitable<std::optional<std::string>> connect(std::shared_ptr<Impl> im, Endpoint ep) {
    auto& io = *im->io;
    auto [rec, results] = co_await io.resolver.async_resolve(ep.host, std::to_string(ep.port), kNoThrow);
    if (rec) co_return rec.message();

    auto [cec, endpoint] = co_await beast::get_lowest_layer(io.ws).async_connect(results, kNoThrow);
    if (cec) co_return cec.message();
    (void)endpoint;

    SSL* ssl = io.ws.next_layer().native_handle();
    if (is_ip_literal(ep.host)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), ep.host.c_str());
    } else {
        // SNI and the host-name check: any trusted certificate for another
        // name is refused.
        SSL_set_tlsext_host_name(ssl, ep.host.c_str());
        SSL_set1_host(ssl, ep.host.c_str());
    }
    auto [hec] = co_await io.ws.next_layer().async_handshake(asio::ssl::stream_base::client, kNoThrow);
    if (hec) co_return ssl_failure_text(*im, hec);

    auto upgrading = upgrade(im, ep);
    const auto wec = co_await std::move(upgrading);
    if (wec) co_return wec.message();
    co_return std::nullopt;
}

}  // namespace io

}  // namespace ravlon_transport::signaling
