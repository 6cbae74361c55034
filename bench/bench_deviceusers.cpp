// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// Who else holds a device open: the look through /proc a device line's open
// makes, with a number of other processes about, each holding what a shell
// does (a terminal on its standard streams, /dev/null, a pipe).
#include "platform/DeviceUsers.h"

#include <benchmark/benchmark.h>

#include <vector>

#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace keypad;

namespace {

// A pseudo-terminal pair of our own (its slave is the device looked for),
// and processes that sleep with another terminal and /dev/null open.
struct Crowd {
    int master = -1, slave = -1, otherMaster = -1, otherSlave = -1;
    dev_t device = 0;
    std::vector<pid_t> sleepers;

    explicit Crowd(int n)
    {
        if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0
            || ::openpty(&otherMaster, &otherSlave, nullptr, nullptr, nullptr) != 0)
            return;
        struct stat st {};
        ::fstat(slave, &st);
        device = st.st_rdev;
        for (int i = 0; i < n; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                const int null = ::open("/dev/null", O_RDWR);
                ::dup2(null, 0);
                ::dup2(otherSlave, 1);
                ::dup2(otherSlave, 2);
                ::close(master);
                ::close(slave);
                for (;;)
                    ::pause();
            }
            if (pid > 0)
                sleepers.push_back(pid);
        }
    }
    ~Crowd()
    {
        for (pid_t pid : sleepers)
            ::kill(pid, SIGKILL);
        for (pid_t pid : sleepers)
            ::waitpid(pid, nullptr, 0);
        for (int fd : {master, slave, otherMaster, otherSlave})
            if (fd >= 0)
                ::close(fd);
    }
};

// All the processes /proc shows, ours included.
int processesNow()
{
    int n = 0;
    if (DIR *proc = ::opendir("/proc")) {
        while (const dirent *e = ::readdir(proc))
            n += e->d_name[0] >= '1' && e->d_name[0] <= '9';
        ::closedir(proc);
    }
    return n;
}

void otherHolders(benchmark::State &state)
{
    Crowd crowd(int(state.range(0)));
    if (crowd.device == 0) {
        state.SkipWithError("no pseudo-terminal");
        return;
    }
    qsizetype found = 0;
    for (auto _ : state)
        found += otherProcessesHolding(crowd.device).size();
    benchmark::DoNotOptimize(found);
    state.counters["processes"] = double(processesNow());
}

} // namespace

BENCHMARK(otherHolders)->Arg(0)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
