#include "core/parallel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <sched.h>
#include <unistd.h>

#include <immintrin.h>

namespace kavri {

namespace {

std::atomic<std::size_t> g_threads{1};
thread_local bool t_inside_range = false;

// How long a worker waiting for the next job, and a caller waiting for its workers,
// poll before they sleep on the condition variable. A step of a model calls the pool
// hundreds of times with short serial stretches between the calls (graph bookkeeping, the
// small kernels, the optimiser's set-up). Waking a sleeping thread costs tens of
// microseconds each time, more on a virtual machine whose idle processor has halted: as
// much as many of the ranges take. So the first kSpin is spent reading in a tight loop;
// after it, until kPatience, each read is followed by sched_yield, which gives the
// processor to any other runnable thread (a busy machine loses little) and otherwise
// returns at once. Only then does the thread sleep.
constexpr std::chrono::microseconds kSpin{30};
constexpr std::chrono::microseconds kPatience{2000};

// Polls `ready` until it holds or kPatience has passed; returns whether it held.
template <class Ready>
bool spin_until(const Ready& ready) {
    const auto start = std::chrono::steady_clock::now();
    const auto pause_until = start + kSpin;
    for (;;) {
        for (int i = 0; i < 32; ++i) {
            if (ready()) return true;
            _mm_pause();
        }
        if (std::chrono::steady_clock::now() >= pause_until) break;
    }
    const auto until = start + kPatience;
    for (;;) {
        if (ready()) return true;
        sched_yield();
        if (std::chrono::steady_clock::now() >= until) return ready();
    }
}

// Workers wait for a job generation, then claim ranges of it until none is left, and
// report each one back. One job at a time: a caller that finds the pool busy runs its
// ranges itself. The caller runs range 0 and then claims the rest like a worker, so that
// a worker that wakes late (asleep, or its processor taken by another process) leaves
// its range to the caller instead of keeping it waiting; which thread runs a range does
// not change what the range computes. The job's fields are read and written under the
// mutex; the generation, the claim word and the count of pending ranges are also
// atomics, so that both sides can poll and claim without it.
class Pool {
public:
    ~Pool() {
        if (!usable()) {
            // The threads belong to the parent process; their handles are left alone.
            new std::vector<std::thread>(std::move(workers_));
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        start_.notify_all();
        for (std::thread& t : workers_) t.join();
    }

    std::mutex& busy() { return busy_; }
    // A forked child inherits the pool's state but none of its threads.
    bool usable() const { return owner_ == getpid(); }

    // ranges: [begin, end) pairs; range 0 runs on the caller. The caller holds busy().
    void run(const std::vector<std::pair<std::size_t, std::size_t>>& ranges,
             const std::function<void(std::size_t, std::size_t)>& body) {
        const std::size_t helpers = ranges.size() - 1;
        if (!grow(helpers)) {
            // No thread to be had: the caller runs every range itself, in order.
            for (const auto& range : ranges) body(range.first, range.second);
            return;
        }
        std::uint64_t generation;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ranges_ = &ranges;
            body_ = &body;
            pending_.store(helpers);
            error_ = nullptr;
            generation = generation_.load() + 1;
            claim_.store(generation << kClaimBits | 1);
            generation_.store(generation);
        }
        start_.notify_all();
        std::exception_ptr mine;
        t_inside_range = true;
        try {
            body(ranges[0].first, ranges[0].second);
        } catch (...) {
            mine = std::current_exception();
        }
        run_claimed(generation, ranges.size(), ranges.data(), &body);
        t_inside_range = false;
        spin_until([this] { return pending_.load(std::memory_order_acquire) == 0; });
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [this] { return pending_.load() == 0; });
        ranges_ = nullptr;
        body_ = nullptr;
        if (mine) std::rethrow_exception(mine);
        if (error_) std::rethrow_exception(error_);
    }

private:
    // The claim word: the job's generation above kClaimBits, its next unclaimed range below.
    static constexpr unsigned kClaimBits = 16;
    static constexpr std::uint64_t kClaimMask = (std::uint64_t{1} << kClaimBits) - 1;
    static_assert(kMaxThreads < (std::size_t{1} << kClaimBits), "range indices must fit the claim word");

    // Claims the next range of job `generation`; false when none is left or the job is over.
    bool claim(std::uint64_t generation, std::size_t count, std::size_t& index) {
        std::uint64_t word = claim_.load(std::memory_order_acquire);
        for (;;) {
            if (word >> kClaimBits != generation || (word & kClaimMask) >= count) return false;
            if (claim_.compare_exchange_weak(word, word + 1, std::memory_order_acq_rel)) {
                index = static_cast<std::size_t>(word & kClaimMask);
                return true;
            }
        }
    }

    // Runs ranges of job `generation` while any is left unclaimed. Its ranges and body stay
    // alive meanwhile: the job cannot end while a claimed range is pending.
    // `count` is the job's number of ranges, known before the job may have ended: after the
    // job, every range is claimed and nothing of it is read.
    void run_claimed(std::uint64_t generation, std::size_t count, const std::pair<std::size_t, std::size_t>* ranges,
                     const std::function<void(std::size_t, std::size_t)>* body) {
        std::size_t index;
        while (claim(generation, count, index)) {
            std::exception_ptr error;
            try {
                (*body)(ranges[index].first, ranges[index].second);
            } catch (...) {
                error = std::current_exception();
            }
            if (error) {
                std::lock_guard<std::mutex> lock(mutex_);
                if (!error_) error_ = error;
            }
            if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                std::lock_guard<std::mutex> lock(mutex_);
                done_.notify_one();
            }
        }
    }

    bool grow(std::size_t helpers) {
        while (workers_.size() < helpers) {
            std::uint64_t seen;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                seen = generation_.load();
            }
            try {
                workers_.emplace_back([this, seen] { work(seen); });
            } catch (const std::system_error&) {
                return false;
            }
        }
        return true;
    }

    void work(std::uint64_t seen) {
        t_inside_range = true;
        for (;;) {
            std::size_t count;
            const std::pair<std::size_t, std::size_t>* ranges;
            const std::function<void(std::size_t, std::size_t)>* body;
            spin_until([&] { return generation_.load(std::memory_order_acquire) != seen; });
            {
                std::unique_lock<std::mutex> lock(mutex_);
                start_.wait(lock, [&] { return stop_ || generation_.load() != seen; });
                if (stop_) return;
                seen = generation_.load();
                // A worker may wake only after the job has finished and its ranges are
                // gone: the pointers are read under the lock, and used only after a claim
                // of this generation has succeeded.
                if (ranges_ == nullptr) continue;
                count = ranges_->size();
                ranges = ranges_->data();
                body = body_;
            }
            run_claimed(seen, count, ranges, body);
        }
    }

    std::mutex busy_;
    std::mutex mutex_;
    std::condition_variable start_;
    std::condition_variable done_;
    std::vector<std::thread> workers_;
    const std::vector<std::pair<std::size_t, std::size_t>>* ranges_ = nullptr;
    const std::function<void(std::size_t, std::size_t)>* body_ = nullptr;
    std::atomic<std::uint64_t> generation_{0};
    std::atomic<std::uint64_t> claim_{0};
    std::atomic<std::size_t> pending_{0};
    std::exception_ptr error_;
    bool stop_ = false;
    const pid_t owner_ = getpid();
};

Pool& pool() {
    // Constructed at the first parallel call, destroyed (workers joined) at exit.
    static Pool instance;
    return instance;
}

}  // namespace

void set_num_threads(std::size_t n) {
    if (n == 0 || n > kMaxThreads) {
        throw std::invalid_argument("set_num_threads: n must be between 1 and " + std::to_string(kMaxThreads));
    }
    g_threads.store(n);
}

std::size_t num_threads() { return g_threads.load(); }

namespace parallel {

void for_ranges(std::size_t count, std::size_t grain, std::size_t align,
                const std::function<void(std::size_t, std::size_t)>& body) {
    if (count == 0) return;
    const std::size_t threads = g_threads.load();
    grain = std::max<std::size_t>(grain, 1);
    align = std::max<std::size_t>(align, 1);
    std::size_t parts = std::min(threads, count / grain);
    if (parts <= 1 || t_inside_range) {
        body(0, count);
        return;
    }
    // Equal shares rounded up to the alignment; trailing empty shares are dropped.
    std::size_t share = (count + parts - 1) / parts;
    share = (share + align - 1) / align * align;
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    for (std::size_t begin = 0; begin < count; begin += share) ranges.emplace_back(begin, std::min(count, begin + share));
    if (ranges.size() <= 1) {
        body(0, count);
        return;
    }
    Pool& p = pool();
    if (!p.usable()) {
        body(0, count);
        return;
    }
    std::unique_lock<std::mutex> lock(p.busy(), std::try_to_lock);
    if (!lock.owns_lock()) {
        body(0, count);
        return;
    }
    p.run(ranges, body);
}

}  // namespace parallel
}  // namespace kavri
