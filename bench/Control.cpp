// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// The control channel from a host's tests, request to answer, beside
// bench/control_floor.c answering lines of the same sizes on a Unix socket:
// state, a press answered, a press to its byte at the host, and a wait met
// by a byte the host writes. Six pairs of a floor and a simulator, each made
// anew, their trips pooled into each row.
#include "Groups.h"

#include "RawClient.h"

#include <QTemporaryDir>

#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include <sched.h>

namespace bench {

namespace {

// A control client of one responder, and how its requests look: the
// simulator's own, or the floor's of the same sizes.
struct Peer {
    Responder responder;
    std::unique_ptr<RawClient> client;
    bool isFloor;

    Peer(const QString &label, const QString &program, const QStringList &args, bool floor)
        : responder(label, program, args, Responder::Virtual), isFloor(floor)
    {}

    bool start(const QString &socket)
    {
        if (!responder.start())
            return false;
        client = std::make_unique<RawClient>(socket);
        return client->connected();
    }
};

// The simulator's requests, and their answers' sizes as it gives them.
struct Sizes {
    qsizetype state = 0, press = 0, wait = 0;
};

const QByteArray kState = R"({"cmd":"state"})";
const QByteArray kPress = R"({"cmd":"press","key":"1"})";

QByteArray waitFor(char c) { return R"({"cmd":"wait","display":")" + QByteArray(1, c) + R"(","timeout_ms":10000})"; }

// The floor's request for an answer of size bytes, as long as the simulator's.
QByteArray floorRequest(char kind, qsizetype size, const QByteArray &like)
{
    QByteArray r = kind + QByteArray::number(size) + ' ';
    return r.leftJustified(like.size(), 'x');
}

// µs from the request to its answer, or negative.
double ask(Peer &p, const QByteArray &simRequest, char floorKind, qsizetype size)
{
    const QByteArray request = p.isFloor ? floorRequest(floorKind, size, simRequest) : simRequest;
    const qint64 t0 = nowNs();
    if (!p.client->request(request) || p.client->line().isEmpty())
        return -1;
    return double(nowNs() - t0) / 1000.0;
}

// floorKind 'a': the floor only answers; 'p': it writes the key's byte
// to its line first, as the simulator does.
double pressAnswered(Peer &p, const Sizes &s, char floorKind)
{
    const double us = ask(p, kPress, floorKind, s.press);
    if (!p.isFloor || floorKind == 'p') // the byte read, or the next row would find it waiting
        p.responder.host().receive(1);
    return us;
}

// µs from the request to the key's byte at the host; the answer is read after.
double pressToByte(Peer &p, const Sizes &s)
{
    const QByteArray request = p.isFloor ? floorRequest('p', s.press, kPress) : kPress;
    const qint64 t0 = nowNs();
    if (!p.client->request(request) || p.responder.host().receive(1).size() != 1)
        return -1;
    const double us = double(nowNs() - t0) / 1000.0;
    return p.client->line().isEmpty() ? -1 : us;
}

// A wait for the next letter on the display, known to be held (a state asked
// after it has been answered), then met by the host's byte: µs from the
// host's write to the wait's answer.
double waitMet(Peer &p, const Sizes &s, char letter)
{
    const QByteArray wait = waitFor(letter);
    const QByteArray requests =
        p.isFloor ? floorRequest('w', s.wait, wait) + '\n' + floorRequest('a', s.state, kState) : wait + '\n' + kState;
    if (!p.client->request(requests) || p.client->line().isEmpty())
        return -1;
    const qint64 t0 = nowNs();
    if (!p.responder.host().send(QByteArray(1, letter)) || p.client->line().isEmpty())
        return -1;
    return double(nowNs() - t0) / 1000.0;
}

// The bench's thread and the responders' main threads on the one core this
// thread is on, until destroyed: figures of the programs' own paths, with no
// wake-up across cores (whose cost swings with where the scheduler puts each
// party) in them.
class OneCore {
public:
    explicit OneCore(std::initializer_list<pid_t> others)
    {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        pin(0, one); // this thread first, so it stays where it is
        for (pid_t pid : others)
            pin(pid, one);
    }
    ~OneCore()
    {
        for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it)
            sched_setaffinity(it->first, sizeof it->second, &it->second);
    }
    OneCore(const OneCore &) = delete;
    OneCore &operator=(const OneCore &) = delete;

private:
    void pin(pid_t pid, const cpu_set_t &one)
    {
        cpu_set_t saved;
        if (sched_getaffinity(pid, sizeof saved, &saved) == 0 && sched_setaffinity(pid, sizeof one, &one) == 0)
            m_saved.emplace_back(pid, saved);
    }
    std::vector<std::pair<pid_t, cpu_set_t>> m_saved;
};


// Where the two processes land on the machine moves a ratio by more than a
// tenth from run to run; pairs made anew, their trips pooled, spread that.
constexpr int kPairs = 6;

// One row's trips over all the pairs, the floor's and the simulator's.
struct Pooled {
    std::vector<double> floor, sim;
};

// Starts a floor and a simulator, measures every row on them and adds the
// trips to the rows'; false when they did not start.
bool measurePair(const Plan &plan, std::vector<Pooled> &rows, int &turn)
{
    QTemporaryDir dir;
    const QString simSocket = dir.filePath("sim.sock"), floorSocket = dir.filePath("floor.sock");
    Peer floor("control floor", CONTROL_FLOOR_BINARY, {floorSocket}, true);
    Peer sim("keypad-sim --virtual --control", KEYPAD_SIM_BINARY, {"--virtual", "--control", simSocket}, false);
    if (!floor.start(floorSocket) || !sim.start(simSocket))
        return false;
    // The floor answers with as many bytes as the simulator does.
    Sizes sizes;
    const auto sizeOf = [&sim](const QByteArray &request) {
        sim.client->request(request);
        return sim.client->line().size() + 1;
    };
    // With the display full, as it is from the first rounds on.
    sim.responder.host().send("ABCDEFGHIJKLMNOZ");
    sizes.wait = sizeOf(waitFor('Z'));
    sizes.state = sizeOf(kState);
    sizes.press = sizeOf(kPress);
    sim.responder.host().receive(1);

    const std::vector<Peer *> peers{&floor, &sim};
    const int trips = std::max(1, plan.trips / kPairs);
    std::size_t row = 0;
    const auto add = [&](auto trip) {
        const auto us = interleaved<Peer>(peers, trips, trip);
        Pooled &r = rows[row++];
        r.floor.insert(r.floor.end(), us[0].begin(), us[0].end());
        r.sim.insert(r.sim.end(), us[1].begin(), us[1].end());
    };
    const auto allRows = [&] {
        add([&](Peer &p) { return ask(p, kState, 'a', sizes.state); });
        add([&](Peer &p) { return pressAnswered(p, sizes, 'a'); });
        add([&](Peer &p) { return pressAnswered(p, sizes, 'p'); });
        add([&](Peer &p) { return pressToByte(p, sizes); });
        add([&](Peer &p) { return waitMet(p, sizes, char('A' + (turn++ / 2) % 26)); });
    };
    allRows();
    const OneCore pinned{pid_t(floor.responder.process().pid()), pid_t(sim.responder.process().pid())};
    allRows();
    return true;
}

} // namespace

void controlRows(const Plan &plan)
{
    // The bare floor's answers: state and press within a quarter of it, a
    // press on one core within a half.
    struct Row {
        const char *what, *floorName, *goal, *goalOnOneCore;
    };
    const Row kinds[] = {{"state to its answer", "floor", "≤ 1.25", "≤ 2"},
                         {"press to its answer", "floor", "≤ 1.25", "≤ 1.5"},
                         {"press to its answer", "floor writing the byte too", "≤ 2", "≤ 2"},
                         {"press to the key's byte at host", "floor byte to pty", "≤ 2", "≤ 2"},
                         {"wait met by a host byte, host write to answer", "floor pty read", "≤ 2", "≤ 2"}};
    constexpr std::size_t kKinds = std::size(kinds);
    std::vector<Pooled> rows(2 * kKinds); // as they are, then all on one core
    int turn = 0;
    for (int pair = 0; pair < kPairs; ++pair) {
        if (!measurePair(plan, rows, turn)) {
            std::fprintf(stderr, "keypad-bench: the control responders did not start\n");
            return;
        }
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const bool oneCore = i >= kKinds;
        const std::size_t k = i % kKinds;
        const QString goal = oneCore ? kinds[k].goalOnOneCore : kinds[k].goal;
        row(QString("control: %1%2, median").arg(kinds[k].what, oneCore ? ", all on one core" : ""),
            stats(rows[i].sim).median, kinds[k].floorName, stats(rows[i].floor).median, "µs", goal);
    }
}

} // namespace bench
