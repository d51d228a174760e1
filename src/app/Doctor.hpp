#pragma once

#include <functional>
#include <string>
#include <vector>

namespace velmora {

// One line of `velmora-zovovud doctor`: what was checked, whether it holds,
// what was found, and for a row that does not hold, what to do about it.
struct DoctorRow {
    std::string check;
    bool ok = false;
    std::string state;
    std::string fix;
};

// A check runs on a thread of its own and must answer within `deadline`
// seconds; its own waits (child processes, requests, bus calls) are bounded
// below that.
struct DoctorCheck {
    std::string check;
    double deadline = 5;
    std::function<DoctorRow()> run;
};

// Runs every check at once and returns their rows in the checks' order. A
// check that throws, or has not answered by its deadline, fails its row; a
// late one is left to finish on its own thread, so what it uses must outlive
// the process's remaining work (the doctor ends the process after printing).
std::vector<DoctorRow> runDoctorChecks(const std::vector<DoctorCheck>& checks);

// A table for people: check, state and, under a failing row, the fix.
std::string doctorTable(const std::vector<DoctorRow>& rows);
// A JSON array of {"check", "ok", "state", "fix"} for scripts.
std::string doctorJSON(const std::vector<DoctorRow>& rows);

}  // namespace velmora
