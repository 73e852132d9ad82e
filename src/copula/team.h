/* A team of threads for the loops of one .C call whose units of work are
 * independent (cells of a grid, observations): every unit is computed by
 * the same operations whichever thread takes it, so the bits do not depend
 * on the number of threads nor on which thread takes which unit.
 *
 * The team is made after the call's last request to R (R_alloc, Rf_error),
 * its threads never call R, and they are joined before the call returns, so
 * nothing of them outlives it (a process forked later inherits none).
 * Starting a thread costs tens of microseconds, as much as a small loop:
 * the threads start one another, two each, while the calling thread
 * already works, on small stacks; and every loop hands its units out a
 * chunk at a time, so a thread that comes late takes what is left. A
 * thread that cannot be started leaves the team smaller; with one member
 * everything runs on the calling thread. No exception is thrown.
 * Internal to kelnocopula.
 */
#ifndef KELNO_COPULA_TEAM_H
#define KELNO_COPULA_TEAM_H

#include <atomic>
#include <pthread.h>
#include <sched.h>
#include <stdint.h>

namespace team {

/* The threads of a team, at most. */
const int mostMembers = 64;

class Team {
public:
    /* At most `wanted` threads, the calling one included. */
    explicit Team(int wanted)
        : wanted_(wanted < 1 ? 1 : wanted > mostMembers ? mostMembers : wanted), ticket_(0),
          done_(0), stop_(false), sleepers_(0), task_(nullptr), context_(nullptr), count_(0), chunk_(1)
    {
        if (wanted_ < 2)
            return;
        if (pthread_attr_init(&attributes_) != 0) {
            wanted_ = 1;
            return;
        }
        if (pthread_mutex_init(&sleep_, nullptr) != 0) {
            pthread_attr_destroy(&attributes_);
            wanted_ = 1;
            return;
        }
        if (pthread_cond_init(&wake_, nullptr) != 0) {
            pthread_mutex_destroy(&sleep_);
            pthread_attr_destroy(&attributes_);
            wanted_ = 1;
            return;
        }
        /* the loops' frames are small */
        pthread_attr_setstacksize(&attributes_, (size_t) 1 << 19);
        launch(1);
    }

    ~Team()
    {
        if (wanted_ < 2)
            return;
        pthread_mutex_lock(&sleep_);
        stop_.store(true, std::memory_order_seq_cst);
        ticket_.fetch_add(generationStep, std::memory_order_seq_cst);
        pthread_cond_broadcast(&wake_);
        pthread_mutex_unlock(&sleep_);
        /* a thread is joined by the one that started it (start()), the
         * first by this one */
        if (launched_[1])
            pthread_join(threads_[1], nullptr);
        pthread_cond_destroy(&wake_);
        pthread_mutex_destroy(&sleep_);
        pthread_attr_destroy(&attributes_);
    }

    /* The threads asked for, the calling one included (some may not have
     * started). */
    int members() const
    {
        return wanted_;
    }

    Team(const Team &) = delete;
    Team &operator=(const Team &) = delete;

    /* body(from, to) over the units [0, count), `chunk` at a time, on
     * every thread of the team; returns when all are done. */
    template <class Body> void run(long count, long chunk, Body &body)
    {
        if (count <= 0)
            return;
        if (chunk < 1)
            chunk = 1;
        if (wanted_ < 2) {
            body(0L, count);
            return;
        }
        /* Close the last loop's ticket first: a thread that read it before
         * could otherwise pair it with this loop's count and take a chunk
         * under it, which the new ticket would hand out again and count
         * twice. */
        uint64_t generation = (ticket_.load(std::memory_order_relaxed) >> 32) + 1;
        ticket_.store(((generation - 1) << 32) | closed, std::memory_order_seq_cst);
        task_.store(&call<Body>, std::memory_order_relaxed);
        context_.store(&body, std::memory_order_relaxed);
        count_.store(count, std::memory_order_relaxed);
        chunk_.store(chunk, std::memory_order_relaxed);
        done_.store(0, std::memory_order_relaxed);
        ticket_.store(generation << 32, std::memory_order_seq_cst);
        /* wake no more sleepers than the loop has chunks beyond the
         * calling thread's first: a thread woken for nothing spins for a
         * while before it sleeps again, on a processor that others need */
        long chunks = (count - 1) / chunk + 1;
        int asleep = sleepers_.load(std::memory_order_seq_cst);
        if (asleep > 0 && chunks > 1) {
            pthread_mutex_lock(&sleep_);
            if (chunks - 1 >= (long) asleep)
                pthread_cond_broadcast(&wake_);
            else
                for (long woken = 0; woken < chunks - 1; woken++)
                    pthread_cond_signal(&wake_);
            pthread_mutex_unlock(&sleep_);
        }
        while (claim())
            ;
        for (unsigned spins = 0; done_.load(std::memory_order_acquire) < count; spins++)
            pause(spins);
    }

private:
    static const uint64_t generationStep = (uint64_t) 1 << 32;
    /* the next unit of a closed loop: beyond every count */
    static const uint64_t closed = 0xffffffffu;

    struct Start {
        Team *team;
        int member;
    };

    template <class Body> static void call(void *context, long from, long to)
    {
        (*static_cast<Body *>(context))(from, to);
    }

    /* Spin for some microseconds, then give the processor away. */
    static void pause(unsigned spins)
    {
        if (spins >= spinsBeforeYield) {
            sched_yield();
            return;
        }
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    /* A thread without work spins some microseconds, yields a few times
     * and then sleeps: yielding on an idle machine returns at once, so a
     * long yielding phase only burns a processor. */
    static const unsigned spinsBeforeYield = 1024;
    static const unsigned spinsBeforeSleep = spinsBeforeYield + 64;

    /* Starts member k (1 .. wanted - 1), which starts 2k and 2k + 1. */
    void launch(int k)
    {
        launched_[k] = false;
        if (k >= wanted_ || stop_.load(std::memory_order_acquire))
            return;
        starts_[k].team = this;
        starts_[k].member = k;
        launched_[k] = pthread_create(&threads_[k], &attributes_, &Team::start, &starts_[k]) == 0;
    }

    static void *start(void *argument)
    {
        Start *start = static_cast<Start *>(argument);
        Team *team = start->team;
        int k = start->member;
        team->launch(2 * k);
        team->launch(2 * k + 1);
        team->work();
        for (int child = 2 * k; child <= 2 * k + 1; child++)
            if (child < team->wanted_ && team->launched_[child])
                pthread_join(team->threads_[child], nullptr);
        return nullptr;
    }

    /* Takes the next chunk of the current loop and runs it; false when the
     * loop has none left. A chunk is taken only while the ticket still
     * holds the loop's generation, so the loop's task and count are the
     * ones read, and the loop cannot end before the chunk is done. */
    bool claim()
    {
        uint64_t ticket = ticket_.load(std::memory_order_acquire);
        for (;;) {
            long next = (long) (ticket & 0xffffffffu);
            long count = count_.load(std::memory_order_relaxed);
            if (next >= count)
                return false;
            long chunk = chunk_.load(std::memory_order_relaxed);
            if (ticket_.compare_exchange_weak(ticket, ticket + (uint64_t) chunk, std::memory_order_acq_rel,
                                              std::memory_order_acquire)) {
                long to = next + chunk < count ? next + chunk : count;
                task_.load(std::memory_order_relaxed)(context_.load(std::memory_order_relaxed), next, to);
                done_.fetch_add(to - next, std::memory_order_acq_rel);
                return true;
            }
        }
    }

    void work()
    {
        uint64_t seen = 0;
        for (;;) {
            uint64_t ticket = ticket_.load(std::memory_order_acquire);
            if (stop_.load(std::memory_order_acquire))
                return;
            if ((ticket >> 32) != seen && claim())
                continue;
            seen = ticket >> 32;
            unsigned spins = 0;
            while ((ticket_.load(std::memory_order_acquire) >> 32) == seen && spins < spinsBeforeSleep)
                pause(spins++);
            if ((ticket_.load(std::memory_order_acquire) >> 32) != seen)
                continue;
            /* no loop for a while: sleep until the next (or the end) */
            pthread_mutex_lock(&sleep_);
            sleepers_.fetch_add(1, std::memory_order_seq_cst);
            while ((ticket_.load(std::memory_order_seq_cst) >> 32) == seen && !stop_.load(std::memory_order_seq_cst))
                pthread_cond_wait(&wake_, &sleep_);
            sleepers_.fetch_sub(1, std::memory_order_seq_cst);
            pthread_mutex_unlock(&sleep_);
        }
    }

    int wanted_;
    pthread_attr_t attributes_;
    pthread_t threads_[mostMembers];
    bool launched_[mostMembers];
    Start starts_[mostMembers];
    std::atomic<uint64_t> ticket_; /* the loop's generation, then its next unit */
    std::atomic<long> done_;       /* units of the loop done */
    std::atomic<bool> stop_;
    std::atomic<int> sleepers_; /* threads asleep in work() */
    pthread_mutex_t sleep_;
    pthread_cond_t wake_;
    /* the current loop, published by the ticket */
    std::atomic<void (*)(void *, long, long)> task_;
    std::atomic<void *> context_;
    std::atomic<long> count_;
    std::atomic<long> chunk_;
};

} // namespace team

#endif
