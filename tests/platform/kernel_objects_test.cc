/*
 * Exercises the layer's named mutexes, semaphores, events and file-mapping sections within one
 * process, across threads, and against peer programs started through SpawnedPeer. The peers report
 * back by printing lines that ReadLine returns. The tests cover mutex ownership and abandonment,
 * the Global, Local and bare namespaces, and how an object ends with its last handle, view or
 * owning process. They also cover timed and multi-object waits and the checks made on security
 * attributes. Timeouts are machine milliseconds, scaled down to real time, so kLongWait ends a
 * broken wait without cutting a sound one short.
 */
#include "platform/kernel_objects.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "platform/handles.h"
#include "platform/win_error.h"
#include "tests/support/spawned_peer.h"
#include "tests/support/temp_machine.h"

namespace {

using testsupport::BuiltProgram;
using testsupport::SpawnedPeer;

// Long enough never to pass on a loaded machine, short enough to end a
// broken test: machine milliseconds at time_scale 0.01 (here 20 s of real time).
constexpr DWORD kLongWait = 2000000;

class KernelObjectsTest : public testsupport::MachineTest {
 protected:
  // Starts `vkobj hold NAME` and waits until it owns the mutex.
  std::unique_ptr<SpawnedPeer> Hold(const std::string& name) {
    // Reading "held NAME" makes sure the peer owns the mutex before the test goes on. value_or
    // turns a peer that ends silently into a failed comparison. The mutex stays held until the
    // returned peer is killed.
    auto peer = std::make_unique<SpawnedPeer>(BuiltProgram("tools/vkobj"), std::vector<std::string>{"hold", name});
    EXPECT_TRUE(peer->started());
    EXPECT_EQ(peer->ReadLine().value_or("<none>"), "held " + name);
    return peer;
  }
};

TEST_F(KernelObjectsTest, MutexIsRecursiveForItsOwnerAndReleasedOnlyByIt) {
  // Initial ownership makes this thread owner at level one; the wait below adds a second level.
  HANDLE m = platform::CreateMutexW(nullptr, TRUE, L"Local\\recursive");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(platform::GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(platform::WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // second level

  DWORD other_wait = 0;
  BOOL other_release = TRUE;
  DWORD other_error = 0;
  // Another thread can neither take the owned mutex, since its zero-timeout wait times out, nor
  // release it, which fails with ERROR_NOT_OWNER.
  std::thread([&] {
    other_wait = platform::WaitForSingleObject(m, 0);
    other_release = platform::ReleaseMutex(m);
    other_error = platform::GetLastError();
  }).join();
  EXPECT_EQ(other_wait, WAIT_TIMEOUT);
  EXPECT_FALSE(other_release);
  EXPECT_EQ(other_error, ERROR_NOT_OWNER);

  // Two releases undo the two levels; the third finds the mutex no longer owned.
  EXPECT_TRUE(platform::ReleaseMutex(m));
  EXPECT_TRUE(platform::ReleaseMutex(m));
  EXPECT_FALSE(platform::ReleaseMutex(m));
  EXPECT_EQ(platform::GetLastError(), ERROR_NOT_OWNER);

  // That thread takes the free mutex and ends still owning it. This thread's next wait therefore
  // gets it with WAIT_ABANDONED and becomes owner, which the release below needs.
  std::thread([&] { other_wait = platform::WaitForSingleObject(m, 0); }).join();
  EXPECT_EQ(other_wait, WAIT_OBJECT_0);
  EXPECT_EQ(platform::WaitForSingleObject(m, 0), WAIT_ABANDONED);  // that thread ended while owning it
  EXPECT_TRUE(platform::ReleaseMutex(m));
  platform::CloseHandle(m);
}

// An instance marker is dropped by closing its handle while still owning it:
// the name must go, and the owning thread must stay sound afterwards.
TEST_F(KernelObjectsTest, ClosingAnOwnedMutexRemovesTheName) {
  std::thread([] {
    HANDLE marker = platform::CreateMutexA(platform::GetNullDaclSecurityAttributes(), TRUE, "Global\\marker");
    ASSERT_NE(marker, nullptr);
    EXPECT_EQ(platform::GetLastError(), ERROR_SUCCESS);
    // This was the only handle, so closing it ends the object even though its thread still owns
    // it.
    EXPECT_TRUE(platform::CloseHandle(marker));
    EXPECT_EQ(platform::OpenMutexA(MUTEX_ALL_ACCESS, FALSE, "Global\\marker"), nullptr);
    EXPECT_EQ(platform::GetLastError(), ERROR_FILE_NOT_FOUND);
    // The same thread goes on taking and giving back other mutexes.
    for (int i = 0; i < 3; ++i) {
      // Each round creates a new mutex under the old name with ERROR_SUCCESS, owns it from
      // creation and releases it. This shows nothing of the closed mutex lingers in this thread.
      HANDLE again = platform::CreateMutexA(nullptr, TRUE, "Global\\marker");
      ASSERT_NE(again, nullptr);
      EXPECT_EQ(platform::GetLastError(), ERROR_SUCCESS);
      HANDLE other = platform::CreateMutexA(nullptr, TRUE, "Local\\other");
      EXPECT_TRUE(platform::ReleaseMutex(other));
      platform::CloseHandle(other);
      EXPECT_TRUE(platform::ReleaseMutex(again));
      platform::CloseHandle(again);
    }
  }).join();
  // With another holder, the mutex stays owned until its owner ends.
  HANDLE kept = nullptr;
  std::thread([&] {
    HANDLE owner = platform::CreateMutexA(nullptr, TRUE, "Local\\kept");
    // This second handle keeps the object alive after owner is closed.
    kept = platform::OpenMutexA(SYNCHRONIZE, FALSE, "Local\\kept");
    platform::CloseHandle(owner);
    EXPECT_EQ(platform::WaitForSingleObject(kept, 0), WAIT_OBJECT_0);  // recursive: still the owner
    // Ownership stood at two levels, from creation and the wait. One release leaves the thread
    // still owning it when it ends, so the wait below sees WAIT_ABANDONED.
    EXPECT_TRUE(platform::ReleaseMutex(kept));
  }).join();
  EXPECT_EQ(platform::WaitForSingleObject(kept, 0), WAIT_ABANDONED);
  platform::ReleaseMutex(kept);
  platform::CloseHandle(kept);
}

TEST_F(KernelObjectsTest, NamesAndNamespaces) {
  HANDLE a = platform::CreateMutexA(nullptr, FALSE, "Global\\names");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(platform::GetLastError(), ERROR_SUCCESS);
  // The second creation gets the same object, reported with ERROR_ALREADY_EXISTS.
  HANDLE b = platform::CreateMutexA(nullptr, TRUE, "Global\\names");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(platform::GetLastError(), ERROR_ALREADY_EXISTS);
  // An existing mutex is not taken by its second creator.
  std::atomic<DWORD> from_thread{0};
  std::thread([&] {
    // The other thread takes it at once, which shows b's creator does not own it. It releases so
    // later steps find it free.
    from_thread = platform::WaitForSingleObject(a, 0);
    platform::ReleaseMutex(a);
  }).join();
  EXPECT_EQ(from_thread.load(), WAIT_OBJECT_0);

  // Global and the session's namespace are apart; Local\ and bare names meet.
  EXPECT_EQ(platform::OpenMutexA(MUTEX_ALL_ACCESS, FALSE, "Local\\names"), nullptr);
  EXPECT_EQ(platform::GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(platform::OpenMutexA(MUTEX_ALL_ACCESS, FALSE, "names"), nullptr);
  HANDLE bare = platform::CreateEventW(nullptr, TRUE, FALSE, L"session_event");
  ASSERT_NE(bare, nullptr);
  HANDLE local = platform::OpenEventW(EVENT_ALL_ACCESS, FALSE, L"Local\\session_event");
  ASSERT_NE(local, nullptr);
  EXPECT_TRUE(platform::SetEvent(local));
  EXPECT_EQ(platform::WaitForSingleObject(bare, 0), WAIT_OBJECT_0);

  // Names are case-sensitive, as Windows keeps them.
  EXPECT_EQ(platform::OpenMutexA(MUTEX_ALL_ACCESS, FALSE, "Global\\NAMES"), nullptr);
  EXPECT_EQ(platform::GetLastError(), ERROR_FILE_NOT_FOUND);

  // A name taken by another kind of object.
  EXPECT_EQ(platform::CreateEventA(nullptr, FALSE, FALSE, "Global\\names"), nullptr);
  EXPECT_EQ(platform::GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(platform::OpenSemaphoreW(SEMAPHORE_ALL_ACCESS, FALSE, L"Global\\names"), nullptr);
  EXPECT_EQ(platform::GetLastError(), ERROR_INVALID_HANDLE);

  // A further backslash after the namespace gives ERROR_PATH_NOT_FOUND. Opening with a null name
  // gives ERROR_INVALID_PARAMETER.
  EXPECT_EQ(platform::CreateMutexW(nullptr, FALSE, L"Global\\no\\such"), nullptr);
  EXPECT_EQ(platform::GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(platform::OpenMutexW(MUTEX_ALL_ACCESS, FALSE, nullptr), nullptr);
  EXPECT_EQ(platform::GetLastError(), ERROR_INVALID_PARAMETER);

  // The object goes with its last handle.
  platform::CloseHandle(a);
  // b still holds the object after a is closed; only closing b too removes the name.
  HANDLE again = platform::OpenMutexA(MUTEX_ALL_ACCESS, FALSE, "Global\\names");
  ASSERT_NE(again, nullptr);
  platform::CloseHandle(again);
  platform::CloseHandle(b);
  EXPECT_EQ(platform::OpenMutexA(MUTEX_ALL_ACCESS, FALSE, "Global\\names"), nullptr);
  EXPECT_EQ(platform::GetLastError(), ERROR_FILE_NOT_FOUND);
  platform::CloseHandle(bare);
  platform::CloseHandle(local);
}

TEST_F(KernelObjectsTest, UnusualNamesStayApart) {
  // A space and its %20 form, a leading dot, non-ASCII letters and a slash must each give a
  // separate semaphore.
  const wchar_t* names[] = {L"Local\\a b", L"Local\\a%20b", L"Local\\.hidden", L"Local\\\u4e2d\u6587",
                            L"Local\\a/b"};
  std::vector<HANDLE> handles;
  for (const wchar_t* n : names) {
    HANDLE h = platform::CreateSemaphoreW(nullptr, 0, 5, n);
    ASSERT_NE(h, nullptr) << platform::GetLastError();
    EXPECT_EQ(platform::GetLastError(), ERROR_SUCCESS);
    handles.push_back(h);
  }
  // "Global\" plus 253 characters makes 260 and is accepted. One more character fails with
  // ERROR_FILENAME_EXCED_RANGE and creates nothing.
  std::wstring longest = L"Global\\" + std::wstring(253, L'x');
  HANDLE big = platform::CreateMutexW(nullptr, FALSE, longest.c_str());
  ASSERT_NE(big, nullptr);
  EXPECT_NE(platform::OpenMutexW(MUTEX_ALL_ACCESS, FALSE, longest.c_str()), nullptr);
  std::wstring too_long = longest + L"y";
  EXPECT_EQ(platform::CreateMutexW(nullptr, FALSE, too_long.c_str()), nullptr);
  EXPECT_EQ(platform::GetLastError(), ERROR_FILENAME_EXCED_RANGE);

  std::vector<std::string> listed;
  for (const auto& e : platform::ListKernelObjects()) listed.push_back(e.kind + " " + e.name);
  // Six objects: the five semaphores and the long-named mutex, which the open above reached again
  // without adding one. Names are listed as UTF-8 bytes.
  EXPECT_EQ(listed.size(), 6u);
  EXPECT_NE(std::find(listed.begin(), listed.end(), "semaphore Local\\a b"), listed.end());
  EXPECT_NE(std::find(listed.begin(), listed.end(), "semaphore Local\\\xe4\xb8\xad\xe6\x96\x87"), listed.end());
  // Each name is its own object.
  ASSERT_TRUE(platform::ReleaseSemaphore(handles[0], 1, nullptr));
  for (std::size_t i = 1; i < handles.size(); ++i) EXPECT_EQ(platform::WaitForSingleObject(handles[i], 0), WAIT_TIMEOUT);
  EXPECT_EQ(platform::WaitForSingleObject(handles[0], 0), WAIT_OBJECT_0);
}

TEST_F(KernelObjectsTest, SecondProcessSeesTheMutexAndItVanishesWhenTheHolderIsKilled) {
  auto holder = Hold("Global\\held_elsewhere");
  // Created while the peer holds it, the existing mutex comes back unowned, so a zero wait times
  // out.
  HANDLE m = platform::CreateMutexA(platform::GetNullDaclSecurityAttributes(), TRUE, "Global\\held_elsewhere");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(platform::GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(platform::WaitForSingleObject(m, 0), WAIT_TIMEOUT);
  platform::CloseHandle(m);

  holder->Kill(SIGKILL);
  // The peer ends by the signal, reported as 128 + SIGKILL. m was closed above, so the peer's
  // handle was the last and the name goes with it.
  EXPECT_EQ(holder->Wait(), 128 + SIGKILL);
  EXPECT_EQ(platform::OpenMutexA(MUTEX_ALL_ACCESS, FALSE, "Global\\held_elsewhere"), nullptr);
  EXPECT_EQ(platform::GetLastError(), ERROR_FILE_NOT_FOUND);
  // The name can now be created anew as a free object.
  HANDLE fresh = platform::CreateMutexA(nullptr, FALSE, "Global\\held_elsewhere");
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(platform::GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(platform::WaitForSingleObject(fresh, 0), WAIT_OBJECT_0);
  platform::ReleaseMutex(fresh);
  platform::CloseHandle(fresh);
}

// A process with many threads, as an installer or an SDK host has, still
// holding a mutex and a mapped section: once it is reaped, both are gone,
// whether it was killed or exited on its own. Several rounds, since a
// lifetime that outlasts the process does so only now and then.
TEST_F(KernelObjectsTest, ObjectsOfABusyProcessEndWithIt) {
  for (const char* how : {"kill", "exit"}) {
    for (int round = 0; round < 8; ++round) {
      SCOPED_TRACE(std::string(how) + " round " + std::to_string(round));
      SpawnedPeer peer(BuiltProgram("tests/kobj_peer"),
                       {"hold-busy", "Global\\busy", "8", std::string(how) == "kill" ? "wait" : "exit"});
      ASSERT_EQ(peer.ReadLine(), "held");
      if (std::string(how) == "kill") peer.Kill(SIGKILL);
      peer.Wait();
      // Both the mutex and the section the peer held must be gone as soon as Wait returns.
      EXPECT_EQ(platform::OpenMutexA(SYNCHRONIZE, FALSE, "Global\\busy"), nullptr);
      EXPECT_EQ(platform::GetLastError(), ERROR_FILE_NOT_FOUND);
      EXPECT_EQ(platform::OpenFileMappingA(FILE_MAP_READ, FALSE, "Global\\busy_map"), nullptr);
      // ERROR_ALREADY_EXISTS here would mean the dead process's mutex lived on.
      HANDLE fresh = platform::CreateMutexA(nullptr, FALSE, "Global\\busy");
      ASSERT_NE(fresh, nullptr);
      EXPECT_EQ(platform::GetLastError(), ERROR_SUCCESS) << "a dead process's mutex still exists";
      platform::CloseHandle(fresh);
    }
  }
}

TEST_F(KernelObjectsTest, ConcurrentCreatorsAgreeOnOneObject) {
  std::vector<std::unique_ptr<SpawnedPeer>> peers;
  for (int i = 0; i < 6; ++i) {
    // Six peers race to create one semaphore, and each prints whether it created or found it.
    peers.push_back(std::make_unique<SpawnedPeer>(
        BuiltProgram("tests/kobj_peer"), std::vector<std::string>{"create-sem", "Local\\race", std::to_string(kLongWait)}));
  }
  int created = 0;
  int existed = 0;
  for (auto& p : peers) {
    auto line = p->ReadLine();
    // A peer that printed nothing counts in neither total, so it spoils the expected 1 and 5.
    created += line == std::optional<std::string>("created");
    existed += line == std::optional<std::string>("existed");
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(existed, 5);
  for (auto& p : peers) {
    p->Kill(SIGKILL);
    p->Wait();
  }
  // Once all six are killed no handle remains, so the name and every listed object are gone.
  EXPECT_EQ(platform::OpenSemaphoreW(SYNCHRONIZE, FALSE, L"Local\\race"), nullptr);
  EXPECT_EQ(platform::GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(platform::ListKernelObjects().empty());
}

TEST_F(KernelObjectsTest, WaitersGetAnAbandonedMutexWhenItsOwnerIsKilled) {
  auto holder = Hold("Local\\abandoned");
  HANDLE m = platform::OpenMutexA(SYNCHRONIZE, FALSE, "Local\\abandoned");
  ASSERT_NE(m, nullptr);
  // One waiter in this process, blocked, and one in a third process.
  std::atomic<DWORD> result{0};
  std::thread waiter([&] {
    // Blocks until the holder dies. On either result it releases, so the third process can get the
    // mutex in turn.
    result = platform::WaitForSingleObject(m, kLongWait);
    if (result == WAIT_ABANDONED || result == WAIT_OBJECT_0) platform::ReleaseMutex(m);
  });
  SpawnedPeer other(BuiltProgram("tests/kobj_peer"), {"wait-mutex", "Local\\abandoned", std::to_string(kLongWait)});
  ASSERT_TRUE(other.started());
  // Killing the holder abandons the mutex. One waiter receives it as abandoned, and the other gets
  // it signalled after that one releases.
  holder->Kill(SIGKILL);
  holder->Wait();
  waiter.join();
  auto line = other.ReadLine();
  // The peer is expected to release and exit with 0.
  EXPECT_EQ(other.Wait(), 0);
  // Exactly one of the two finds the mutex abandoned; the other gets it after.
  std::string mine = result == WAIT_ABANDONED ? "abandoned" : result == WAIT_OBJECT_0 ? "signaled" : "failed";
  ASSERT_TRUE(line.has_value());
  EXPECT_TRUE((mine == "abandoned" && *line == "signaled") || (mine == "signaled" && *line == "abandoned"))
      << mine << " / " << *line;
  platform::CloseHandle(m);
}

// The look that lets a broadcaster skip the lock: it must never call a
// mutex free while anybody holds it, in this process or another, and a dead
// owner's mutex counts as held until it is taken again.
TEST_F(KernelObjectsTest, MutexIsFreeOnlyWhileNobodyHoldsIt) {
  HANDLE m = platform::CreateMutexW(nullptr, FALSE, L"Local\free_look");
  ASSERT_NE(m, nullptr);
  // IsMutexFree answers without taking the mutex. Once this thread owns it, neither the owner nor
  // another thread sees it free.
  EXPECT_TRUE(platform::IsMutexFree(m));
  ASSERT_EQ(platform::WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  EXPECT_FALSE(platform::IsMutexFree(m));
  BOOL seen_by_other_thread = TRUE;
  std::thread([&] { seen_by_other_thread = platform::IsMutexFree(m); }).join();
  EXPECT_FALSE(seen_by_other_thread);
  EXPECT_TRUE(platform::ReleaseMutex(m));
  EXPECT_TRUE(platform::IsMutexFree(m));
  platform::CloseHandle(m);

  auto holder = Hold("Local\\held_elsewhere");
  HANDLE held = platform::OpenMutexA(SYNCHRONIZE, FALSE, "Local\\held_elsewhere");
  ASSERT_NE(held, nullptr);
  // Held by the peer, the mutex is not free.
  EXPECT_FALSE(platform::IsMutexFree(held));
  holder->Kill(SIGKILL);
  holder->Wait();
  EXPECT_FALSE(platform::IsMutexFree(held));  // abandoned, not yet taken
  // Taking it reports WAIT_ABANDONED; only after the release is it free again.
  EXPECT_EQ(platform::WaitForSingleObject(held, 0), WAIT_ABANDONED);
  EXPECT_TRUE(platform::ReleaseMutex(held));
  EXPECT_TRUE(platform::IsMutexFree(held));
  platform::CloseHandle(held);

  HANDLE sem = platform::CreateSemaphoreW(nullptr, 1, 1, nullptr);
  ASSERT_NE(sem, nullptr);
  // FALSE also comes back for a handle that is no mutex, so only the last error,
  // ERROR_INVALID_HANDLE, tells this apart from a held mutex.
  EXPECT_FALSE(platform::IsMutexFree(sem));
  EXPECT_EQ(platform::GetLastError(), ERROR_INVALID_HANDLE);
  platform::CloseHandle(sem);
}

TEST_F(KernelObjectsTest, TwoMachinesNeverShareAnObject) {
  HANDLE first = platform::CreateMutexA(nullptr, TRUE, "Global\\per_machine");
  ASSERT_NE(first, nullptr);
  testsupport::TempMachine other;  // switches this process to another root
  EXPECT_EQ(platform::OpenMutexA(MUTEX_ALL_ACCESS, FALSE, "Global\\per_machine"), nullptr);
  EXPECT_EQ(platform::GetLastError(), ERROR_FILE_NOT_FOUND);
  // The peer, started while the new machine is current, also fails to open the name and prints the
  // error.
  SpawnedPeer peer(BuiltProgram("tests/kobj_peer"), {"wait-mutex", "Global\\per_machine", "0"});
  EXPECT_EQ(peer.ReadLine().value_or(""), "error open 2");
  // The new machine gets its own free mutex under the same name, while first stays owned in the
  // first machine.
  HANDLE second = platform::CreateMutexA(nullptr, FALSE, "Global\\per_machine");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(platform::GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(platform::WaitForSingleObject(second, 0), WAIT_OBJECT_0);
  platform::ReleaseMutex(second);
  platform::CloseHandle(second);
  platform::ReleaseMutex(first);
  platform::CloseHandle(first);
}

TEST_F(KernelObjectsTest, SemaphorePostedByAnotherProcessWakesTheWaiter) {
  HANDLE s = platform::CreateSemaphoreW(nullptr, 0, 3, L"Local\\sem");
  ASSERT_NE(s, nullptr);
  // The peer posts 2. The first wait may return before its line is read.
  SpawnedPeer poster(BuiltProgram("tests/kobj_peer"), {"post-sem", "Local\\sem", "2"});
  EXPECT_EQ(platform::WaitForSingleObject(s, kLongWait), WAIT_OBJECT_0);
  EXPECT_EQ(poster.ReadLine().value_or(""), "posted 0");
  EXPECT_EQ(platform::WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  // Both posts are used up, so the count is zero again.
  EXPECT_EQ(platform::WaitForSingleObject(s, 0), WAIT_TIMEOUT);

  LONG previous = -1;
  // From zero, a post of 3 reaches the maximum and previous reports 0. One more would pass the
  // maximum, so it fails with ERROR_TOO_MANY_POSTS.
  EXPECT_TRUE(platform::ReleaseSemaphore(s, 3, &previous));
  EXPECT_EQ(previous, 0);
  EXPECT_FALSE(platform::ReleaseSemaphore(s, 1, &previous));
  EXPECT_EQ(platform::GetLastError(), ERROR_TOO_MANY_POSTS);
  SpawnedPeer too_many(BuiltProgram("tests/kobj_peer"), {"post-sem", "Local\\sem", "1"});
  // A post from another process fails in the same way, and the peer prints the error as a number.
  EXPECT_EQ(too_many.ReadLine().value_or(""), "error post 298");

  // An initial count of 4 above a maximum of 3 is refused.
  EXPECT_EQ(platform::CreateSemaphoreW(nullptr, 4, 3, L"Local\\bad"), nullptr);
  EXPECT_EQ(platform::GetLastError(), ERROR_INVALID_PARAMETER);
  platform::CloseHandle(s);
}

TEST_F(KernelObjectsTest, TimedWaitLastsTheScaledTime) {
  HANDLE s = platform::CreateSemaphoreW(nullptr, 0, 1, nullptr);
  HANDLE m = platform::CreateMutexW(nullptr, FALSE, L"Local\\timed");
  ASSERT_NE(s, nullptr);
  ASSERT_NE(m, nullptr);
  std::atomic<bool> owned{false};
  std::atomic<bool> done{false};
  // The owner holds the mutex until done is set, so the timed wait below can only time out.
  std::thread owner([&] {
    platform::WaitForSingleObject(m, INFINITE);
    owned = true;
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    platform::ReleaseMutex(m);
  });
  while (!owned) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (HANDLE h : {s, m}) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(platform::WaitForSingleObject(h, 3000), WAIT_TIMEOUT);  // 30 ms at 0.01
    // Only a lower bound is checked: the wait must not end before the scaled 30 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(30));
  }
  done = true;
  owner.join();
  platform::CloseHandle(s);
  platform::CloseHandle(m);
}

TEST_F(KernelObjectsTest, ManualAndAutoResetEvents) {
  HANDLE manual = platform::CreateEventW(nullptr, TRUE, FALSE, L"Local\\manual");
  HANDLE automatic = platform::CreateEventW(nullptr, FALSE, TRUE, L"Local\\auto");
  ASSERT_NE(manual, nullptr);
  ASSERT_NE(automatic, nullptr);

  EXPECT_EQ(platform::WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(platform::SetEvent(manual));
  EXPECT_EQ(platform::WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  // A manual-reset event stays set for every waiter until ResetEvent.
  EXPECT_EQ(platform::WaitForSingleObject(manual, 0), WAIT_OBJECT_0);  // stays set
  EXPECT_TRUE(platform::ResetEvent(manual));
  EXPECT_EQ(platform::WaitForSingleObject(manual, 0), WAIT_TIMEOUT);

  EXPECT_EQ(platform::WaitForSingleObject(automatic, 0), WAIT_OBJECT_0);  // initially set
  EXPECT_EQ(platform::WaitForSingleObject(automatic, 0), WAIT_TIMEOUT);   // and reset by that wait

  // A blocked waiter in this process wakes when another process sets it.
  std::atomic<DWORD> woke{0};
  // Blocks on the auto-reset event, which is now reset. The peer's set wakes it, and that wake
  // resets the event again.
  std::thread waiter([&] { woke = platform::WaitForSingleObject(automatic, kLongWait); });
  SpawnedPeer setter(BuiltProgram("tests/kobj_peer"), {"set-event", "Local\\auto"});
  EXPECT_EQ(setter.ReadLine().value_or(""), "set");
  waiter.join();
  EXPECT_EQ(woke.load(), WAIT_OBJECT_0);
  EXPECT_EQ(platform::WaitForSingleObject(automatic, 0), WAIT_TIMEOUT);

  // A null handle is refused with ERROR_INVALID_HANDLE.
  EXPECT_FALSE(platform::SetEvent(nullptr));
  EXPECT_EQ(platform::GetLastError(), ERROR_INVALID_HANDLE);
  platform::CloseHandle(manual);
  platform::CloseHandle(automatic);
}

TEST_F(KernelObjectsTest, FileMappingIsZeroFilledSharedAndKeepsItsSize) {
  HANDLE map = platform::CreateFileMappingW(INVALID_HANDLE_VALUE, platform::GetNullDaclSecurityAttributes(),
                                            PAGE_READWRITE | SEC_COMMIT, 0, 10000, L"Global\\map");
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(platform::GetLastError(), ERROR_SUCCESS);
  auto* view = static_cast<unsigned char*>(platform::MapViewOfFile(map, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_NE(view, nullptr);
  MEMORY_BASIC_INFORMATION info;
  ASSERT_EQ(platform::VirtualQuery(view, &info, sizeof(info)), sizeof(info));
  // 10000 bytes need three 4096-byte pages, 12288 bytes, and the view spans all of them.
  EXPECT_EQ(info.RegionSize, 12288u);  // 10000 bytes in whole pages
  EXPECT_EQ(info.BaseAddress, view);
  for (std::size_t i = 0; i < 10000; ++i) ASSERT_EQ(view[i], 0) << i;

  // A second creator asking for more gets the existing section and its size.
  HANDLE bigger = platform::CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE | SEC_COMMIT, 0, 50000,
                                               "Global\\map");
  ASSERT_NE(bigger, nullptr);
  // The second creator's 50000 is ignored: the section stays 12288 bytes, and a 50000-byte view is
  // refused with ERROR_ACCESS_DENIED.
  EXPECT_EQ(platform::GetLastError(), ERROR_ALREADY_EXISTS);
  void* second = platform::MapViewOfFile(bigger, FILE_MAP_ALL_ACCESS, 0, 0, 0);
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(platform::VirtualQuery(second, &info, sizeof(info)), sizeof(info));
  EXPECT_EQ(info.RegionSize, 12288u);
  EXPECT_EQ(platform::MapViewOfFile(bigger, FILE_MAP_ALL_ACCESS, 0, 0, 50000), nullptr);
  EXPECT_EQ(platform::GetLastError(), ERROR_ACCESS_DENIED);

  // Another process writes; both views here see it. The view outlives the handle.
  platform::CloseHandle(map);
  platform::CloseHandle(bigger);
  SpawnedPeer writer(BuiltProgram("tests/kobj_peer"), {"map-write", "Global\\map", "hello"});
  // The peer reports the 12288 bytes it mapped, then exits 0.
  EXPECT_EQ(writer.ReadLine().value_or(""), "written 12288");
  EXPECT_EQ(writer.Wait(), 0);
  EXPECT_EQ(std::memcmp(view, "hello", 5), 0);
  EXPECT_EQ(std::memcmp(second, "hello", 5), 0);
  EXPECT_TRUE(platform::UnmapViewOfFile(second));
  // A second unmap of the same view fails with ERROR_INVALID_ADDRESS.
  EXPECT_FALSE(platform::UnmapViewOfFile(second));
  EXPECT_EQ(platform::GetLastError(), ERROR_INVALID_ADDRESS);
  EXPECT_TRUE(platform::UnmapViewOfFile(view));

  // With the last view gone the section is gone; a new one starts from zeros.
  EXPECT_EQ(platform::OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "Global\\map"), nullptr);
  EXPECT_EQ(platform::GetLastError(), ERROR_FILE_NOT_FOUND);
  // Created again after the last view, the name gives a new section whose bytes start at zero.
  HANDLE fresh = platform::CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4, "Global\\map");
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(platform::GetLastError(), ERROR_SUCCESS);
  auto* again = static_cast<unsigned char*>(platform::MapViewOfFile(fresh, FILE_MAP_ALL_ACCESS, 0, 0, 4));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again[0], 0);
  platform::UnmapViewOfFile(again);
  platform::CloseHandle(fresh);
}

TEST_F(KernelObjectsTest, FileMappingRefusals) {
  // A section without a file needs a nonzero size.
  EXPECT_EQ(platform::CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0, "Local\\zero"), nullptr);
  EXPECT_EQ(platform::GetLastError(), ERROR_INVALID_PARAMETER);
  HANDLE ro = platform::CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READONLY, 0, 100, "Local\\ro");
  ASSERT_NE(ro, nullptr);
  // A read-only section refuses a writable view but allows a readable one.
  EXPECT_EQ(platform::MapViewOfFile(ro, FILE_MAP_WRITE, 0, 0, 0), nullptr);
  EXPECT_EQ(platform::GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_NE(platform::MapViewOfFile(ro, FILE_MAP_READ, 0, 0, 0), nullptr);
  HANDLE big = platform::CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 200000, nullptr);
  ASSERT_NE(big, nullptr);
  // An offset of 4096 is refused with ERROR_MAPPED_ALIGNMENT, while 65536 is accepted.
  EXPECT_EQ(platform::MapViewOfFile(big, FILE_MAP_ALL_ACCESS, 0, 4096, 0), nullptr);
  EXPECT_EQ(platform::GetLastError(), ERROR_MAPPED_ALIGNMENT);
  void* tail = platform::MapViewOfFile(big, FILE_MAP_ALL_ACCESS, 0, 65536, 0);
  ASSERT_NE(tail, nullptr);
  MEMORY_BASIC_INFORMATION info;
  // 5000 bytes into the view lies in its second page, so the region begins at tail + 4096 and
  // covers the 32 pages left of 33.
  ASSERT_EQ(platform::VirtualQuery(static_cast<char*>(tail) + 5000, &info, sizeof(info)), sizeof(info));
  EXPECT_EQ(info.AllocationBase, tail);
  // 134464 bytes of view: 33 pages, the first of which lies before the address.
  EXPECT_EQ(info.BaseAddress, static_cast<char*>(tail) + 4096);
  EXPECT_EQ(info.RegionSize, 32u * 4096u);
  // The address of a local lies in no view, so the query returns 0.
  EXPECT_EQ(platform::VirtualQuery(&info, &info, sizeof(info)), 0u);  // not a view
  // A view longer than the 100-byte section is refused.
  EXPECT_EQ(platform::MapViewOfFile(ro, FILE_MAP_READ, 0, 0, 101), nullptr);
  EXPECT_EQ(platform::OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "Local\\missing"), nullptr);
  EXPECT_EQ(platform::GetLastError(), ERROR_FILE_NOT_FOUND);
  platform::CloseHandle(ro);
  platform::CloseHandle(big);
}

TEST(KernelObjectsStandardUserTest, OnlyElevatedProcessesCreateGlobalSections) {
  testsupport::MachineSetup desc;
  // On this machine only the sections are kept out of Global, as the mutex below shows.
  desc.elevated = false;
  testsupport::TempMachine machine(desc);
  EXPECT_EQ(platform::CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 64, "Global\\sec"), nullptr);
  EXPECT_EQ(platform::GetLastError(), ERROR_ACCESS_DENIED);
  HANDLE local = platform::CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 64, "Local\\sec");
  EXPECT_NE(local, nullptr);
  HANDLE mutex = platform::CreateMutexA(nullptr, FALSE, "Global\\sec");  // other objects may be global
  EXPECT_NE(mutex, nullptr);
  EXPECT_EQ(platform::GetLastError(), ERROR_SUCCESS);
  platform::CloseHandle(mutex);
  platform::CloseHandle(local);
}

TEST_F(KernelObjectsTest, WaitForAnyOfSeveralObjects) {
  HANDLE e = platform::CreateEventW(nullptr, TRUE, FALSE, L"Local\\any_event");
  HANDLE s = platform::CreateSemaphoreW(nullptr, 0, 5, L"Local\\any_sem");
  HANDLE m = platform::CreateMutexW(nullptr, FALSE, L"Local\\any_mutex");
  HANDLE set[] = {e, s, m};
  // Only the free mutex is signalled, so the zero wait returns index 2 and leaves this thread
  // owning it.
  EXPECT_EQ(platform::WaitForMultipleObjects(3, set, FALSE, 0), WAIT_OBJECT_0 + 2);  // the free mutex
  // Neither of the first two is set, so the wait times out after 2000 machine milliseconds.
  EXPECT_EQ(platform::WaitForMultipleObjects(2, set, FALSE, 2000), WAIT_TIMEOUT);

  // Blocked on all three while another thread owns the mutex: its release
  // wakes this thread, which then owns it.
  std::atomic<bool> owned{false};
  // Blocks until this thread releases below, holds the mutex 20 ms, then releases it. That release
  // wakes the wait on all three.
  std::thread owner([&] {
    platform::WaitForSingleObject(m, INFINITE);
    owned = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    platform::ReleaseMutex(m);
  });
  platform::ReleaseMutex(m);
  while (!owned) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The wait returns the mutex's index and this thread now owns it, which the release below needs.
  EXPECT_EQ(platform::WaitForMultipleObjects(3, set, FALSE, kLongWait), WAIT_OBJECT_0 + 2);
  owner.join();
  EXPECT_TRUE(platform::ReleaseMutex(m));

  // A semaphore posted by another process wakes a wait on the set.
  std::atomic<DWORD> got{0};
  // Waits on the event and semaphore only. The peer's post wakes it with index 1 and is used up by
  // that wake.
  std::thread waiter([&] { got = platform::WaitForMultipleObjects(2, set, FALSE, kLongWait); });
  SpawnedPeer poster(BuiltProgram("tests/kobj_peer"), {"post-sem", "Local\\any_sem", "1"});
  waiter.join();
  EXPECT_EQ(got.load(), WAIT_OBJECT_0 + 1);

  // The lowest signalled index wins; a mutex owned by a dead thread is abandoned.
  std::thread([&] { platform::WaitForSingleObject(m, 0); }).join();
  platform::SetEvent(e);
  // With the event set, index 0 wins even though the mutex is abandoned, and the mutex is not
  // taken.
  EXPECT_EQ(platform::WaitForMultipleObjects(3, set, FALSE, 0), WAIT_OBJECT_0);
  platform::ResetEvent(e);
  // Now only the abandoned mutex is ready. Its index is added to WAIT_ABANDONED_0, and this thread
  // owns it, hence the release.
  EXPECT_EQ(platform::WaitForMultipleObjects(3, set, FALSE, 0), WAIT_ABANDONED_0 + 2);
  platform::ReleaseMutex(m);

  // A count of zero is refused with WAIT_FAILED and ERROR_INVALID_PARAMETER.
  EXPECT_EQ(platform::WaitForMultipleObjects(0, set, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(platform::GetLastError(), ERROR_INVALID_PARAMETER);
  for (HANDLE h : set) platform::CloseHandle(h);
}

// The condition pattern of a cross-process condition variable: count a
// waiter under the lock, then release the lock and wait on the semaphore.
TEST_F(KernelObjectsTest, SignalObjectAndWaitReleasesTheLockAndWaits) {
  HANDLE lock = platform::CreateMutexW(platform::GetNullDaclSecurityAttributes(), FALSE, L"Local\\cond_lock");
  HANDLE sem = platform::CreateSemaphoreW(platform::GetNullDaclSecurityAttributes(), 0, 0x7FFFFFFF,
                                          L"Local\\cond_sem");
  ASSERT_NE(lock, nullptr);
  ASSERT_NE(sem, nullptr);
  std::atomic<int> waiting{0};
  std::atomic<DWORD> result{0};
  std::thread waiter([&] {
    platform::WaitForSingleObject(lock, INFINITE);
    ++waiting;
    // Releasing the lock and starting the wait happen in one call, so another thread gets the lock
    // only once the waiter is waiting on sem.
    result = platform::SignalObjectAndWait(lock, sem, kLongWait, FALSE);
  });
  // The lock is free once the waiter sleeps; the broadcast wakes it.
  for (;;) {
    ASSERT_EQ(platform::WaitForSingleObject(lock, kLongWait), WAIT_OBJECT_0);
    // Finding waiting at 1 while holding the lock shows the waiter counted itself and gave up the
    // lock through SignalObjectAndWait. Otherwise the lock is released and taken again.
    if (waiting == 1) break;
    platform::ReleaseMutex(lock);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The post is made while holding the lock, as a broadcast would be.
  EXPECT_TRUE(platform::ReleaseSemaphore(sem, 1, nullptr));
  platform::ReleaseMutex(lock);
  waiter.join();
  EXPECT_EQ(result.load(), WAIT_OBJECT_0);

  // Releasing a lock it does not own fails without waiting.
  EXPECT_EQ(platform::SignalObjectAndWait(lock, sem, kLongWait, FALSE), WAIT_FAILED);
  EXPECT_EQ(platform::GetLastError(), ERROR_NOT_OWNER);
  platform::CloseHandle(lock);
  platform::CloseHandle(sem);
}

TEST(SecurityDescriptorTest, NullDaclAttributes) {
  // Called before this test builds any machine. Every call returns the same pointer.
  SECURITY_ATTRIBUTES* sa = platform::GetNullDaclSecurityAttributes();
  ASSERT_NE(sa, nullptr);
  EXPECT_EQ(sa, platform::GetNullDaclSecurityAttributes());
  EXPECT_EQ(sa->nLength, 24u);
  EXPECT_FALSE(sa->bInheritHandle);
  auto* sd = static_cast<SECURITY_DESCRIPTOR*>(sa->lpSecurityDescriptor);
  ASSERT_NE(sd, nullptr);
  EXPECT_EQ(sd->revision, SECURITY_DESCRIPTOR_REVISION);
  // A present but null DACL, the form that grants all access.
  EXPECT_TRUE(sd->dacl_present);
  EXPECT_EQ(sd->dacl, nullptr);

  SECURITY_DESCRIPTOR other;
  // Revision 2 is refused with ERROR_UNKNOWN_REVISION, and the descriptor left this way also
  // refuses a DACL.
  EXPECT_FALSE(platform::InitializeSecurityDescriptor(&other, 2));
  EXPECT_EQ(platform::GetLastError(), ERROR_UNKNOWN_REVISION);
  EXPECT_FALSE(platform::SetSecurityDescriptorDacl(&other, TRUE, nullptr, FALSE));
  EXPECT_EQ(platform::GetLastError(), ERROR_UNKNOWN_REVISION);
  SECURITY_ATTRIBUTES bad;
  bad.lpSecurityDescriptor = &other;
  // The mutex call needs a machine, so one is built here. The bad descriptor is refused with
  // ERROR_INVALID_SECURITY_DESCR.
  testsupport::TempMachine machine;
  EXPECT_EQ(platform::CreateMutexA(&bad, FALSE, "Local\\bad_sd"), nullptr);
  EXPECT_EQ(platform::GetLastError(), ERROR_INVALID_SECURITY_DESCR);
}

}  // namespace
