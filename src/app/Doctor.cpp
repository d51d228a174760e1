#include "app/Doctor.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

namespace velmora {
namespace {

struct Results {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::optional<DoctorRow>> rows;
};

std::string seconds(double value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

}  // namespace

std::vector<DoctorRow> runDoctorChecks(const std::vector<DoctorCheck>& checks) {
    auto results = std::make_shared<Results>();
    results->rows.resize(checks.size());
    auto started = std::chrono::steady_clock::now();
    for (std::size_t index = 0; index < checks.size(); ++index) {
        std::thread([results, index, check = checks[index]] {
            DoctorRow row;
            try {
                row = check.run();
            } catch (const std::exception& error) {
                row = {check.check, false, std::string("could not be checked: ") + error.what(), ""};
            } catch (...) {
                row = {check.check, false, "could not be checked", ""};
            }
            row.check = check.check;
            std::lock_guard lock(results->mutex);
            results->rows[index] = std::move(row);
            results->changed.notify_all();
        }).detach();
    }
    std::vector<DoctorRow> rows;
    std::unique_lock lock(results->mutex);
    for (std::size_t index = 0; index < checks.size(); ++index) {
        auto deadline = started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::chrono::duration<double>(checks[index].deadline));
        bool answered = results->changed.wait_until(lock, deadline, [&] { return results->rows[index].has_value(); });
        if (answered) {
            rows.push_back(*results->rows[index]);
        } else {
            rows.push_back({checks[index].check, false,
                            "no answer within " + seconds(checks[index].deadline) + " s", ""});
        }
    }
    return rows;
}

std::string doctorTable(const std::vector<DoctorRow>& rows) {
    std::size_t width = 5;
    for (const auto& row : rows) width = std::max(width, row.check.size());
    std::ostringstream out;
    auto padded = [width](const std::string& text) { return text + std::string(width - text.size() + 2, ' '); };
    out << padded("CHECK") << "     STATE\n";
    for (const auto& row : rows) {
        out << padded(row.check) << (row.ok ? "ok   " : "FAIL ") << row.state << '\n';
        if (!row.ok && !row.fix.empty()) out << std::string(width + 2 + 5, ' ') << "fix: " << row.fix << '\n';
    }
    return out.str();
}

std::string doctorJSON(const std::vector<DoctorRow>& rows) {
    nlohmann::json array = nlohmann::json::array();
    for (const auto& row : rows) {
        array.push_back({{"check", row.check}, {"ok", row.ok}, {"state", row.state}, {"fix", row.fix}});
    }
    // Whatever a check quoted from outside (file contents, replies) is printed, never trusted.
    return array.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace velmora
