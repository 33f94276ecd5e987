// Connecting with client-id retry, the stock contract and the contract summary.
#include <boost/asio/this_coro.hpp>
#include <utility>

#include "core/log.hpp"
#include "ibkr/detail/ibkr.hpp"
#include "ibkr/ibkr.hpp"
#include "tws/codec.hpp"

namespace tessary {

namespace asio = boost::asio;

// Joins host and port with a colon, e.g. host "localhost" and port 1234 give "localhost:1234", the
// form both logged and passed to the connect call.
std::string detail::ibkr_address(const IbkrSettings& settings) {
    return settings.host + ":" + std::to_string(settings.port);
}

// Only the error's kind is compared with the two clash kinds; the message text plays no part.
bool detail::is_client_id_clash(const Error& error) {
    return error.kind == tws::kClientIdInUse || error.kind == tws::kClosedBeforeReady;
}

// Tries up to detail::kClientIdAttempts ids, starting at settings.client_id and adding the attempt
// number, and returns the first client that connects. Any error that is not a clash ends the loop
// at once with that error, and a clash on the last attempt returns that clash. E.g. client_id 7
// tries 7, 8 and so on up to 16 at most.
asio::awaitable<Result<IbkrClient>> connect_ibkr(IbkrSettings settings) {
    auto log = log_target(kTargetIbkr);
    const auto executor = co_await asio::this_coro::executor;
    const std::string address = detail::ibkr_address(settings);
    for (int attempt = 0;; ++attempt) {
        // 32-bit wrap-around, as the id is a signed 32-bit number.
        const auto id = static_cast<std::int32_t>(static_cast<std::uint32_t>(settings.client_id) +
                                                  static_cast<std::uint32_t>(attempt));
        // The suffix numbers the attempt from one, so the second try logs "retry 2/10"; the first
        // logs no suffix.
        const std::string suffix =
            attempt == 0 ? std::string() : ", retry " + std::to_string(attempt + 1) + "/10";
        log->info("Connecting to IBKR at {} (client_id={}{})", address, id, suffix);
        auto connecting = tws::Client::connect(executor, address, id);
        auto connected = co_await std::move(connecting);
        if (connected) {
            if (attempt == 0) {
                log->info("Connected to IBKR at {}", address);
            } else {
                log->warn("Connected with alternate client_id={} (original {} was in use)", id,
                          settings.client_id);
            }
            // The connected client is moved into a shared handle, the form that the returned
            // Result carries.
            co_return std::make_shared<tws::Client>(std::move(*connected));
        }
        if (!detail::is_client_id_clash(connected.error()) ||
            attempt + 1 >= detail::kClientIdAttempts) {
            co_return tl::unexpected(std::move(connected.error()));
        }
        // `next` repeats the same unsigned wrap as `id`, so it is exactly the id the following
        // attempt computes: id 2147483647 logs next -2147483648.
        const auto next = static_cast<std::int32_t>(static_cast<std::uint32_t>(id) + 1U);
        log->warn("Client ID {} in use, trying {}", id, next);
    }
}

tws::Contract stock_contract(std::string_view symbol) {
    tws::Contract contract;
    contract.symbol = std::string(symbol);
    contract.sec_type = "STK";
    contract.exchange = "SMART";
    contract.currency = "USD";
    return contract;
}

// Only the first matching contract is used. A failed request and an empty answer both log a
// warning and yield none instead of an error.
asio::awaitable<std::optional<ContractSummary>> request_contract_summary(IbkrClient client,
                                                                         std::string symbol) {
    auto log = log_target(kTargetIbkr);
    const tws::Contract contract = stock_contract(symbol);
    auto requested = client->request_contract_details(contract);
    auto details = co_await std::move(requested);
    if (!details) {
        log->warn("Failed to fetch contract details for {}: {}", symbol, details.error().message);
        co_return std::nullopt;
    }
    if (!details->first) {
        log->warn("No contract details found for {}", symbol);
        co_return std::nullopt;
    }
    const auto& first = *details->first;
    log->info("{}: {} | {} / {}", symbol, first.long_name, first.industry, first.category);
    co_return ContractSummary{first.long_name, first.industry, first.category};
}

}  // namespace tessary
