#include "spool/spool.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/spool_survey.h"
#include "spool/format.h"
#include "support/hex.h"
#include "support/spool_files.h"

namespace tolvaren::spool {
namespace {

namespace fs = std::filesystem;
using testing::Unhex;

// The number at the front makes commands differ, and the cut gives the exact size: command 0
// starts with 10 characters, eight repeats of 38 bring it to 314, and it is cut to 300. A size too
// small for the number would make commands alike.
base::Buffer Command(int n, size_t size = 300) {
    std::string text = "command " + std::to_string(n) + " ";
    while (text.size() < size) text += "select name from product where id = ? ";
    text.resize(size);
    return base::Buffer(text.begin(), text.end());
}

// Reads every command left, committing each batch.
std::vector<base::Buffer> Drain(Spool& spool, size_t room = 64 * 1024) {
    // Committing before the next read means that an emptied spool has also released its files.
    std::vector<base::Buffer> all;
    for (;;) {
        std::vector<base::Buffer> batch;
        if (spool.Read(batch, room) == 0) break;
        spool.Commit(batch.size());
        for (auto& b : batch) all.push_back(std::move(b));
    }
    return all;
}

class SpoolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and the test name keep tests that run side by side apart; anything left
        // by an earlier process with the same id is removed first.
        dir = fs::temp_directory_path() /
              ("spool-test-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
    }
    void TearDown() override {
        // A mounted tmpfs has to go before the directory can be removed. Where nothing is mounted
        // the call fails and the result is ignored.
        umount2(dir.c_str(), MNT_DETACH);
        // Errors are collected and not thrown, as a test may never have created the directory.
        std::error_code ec;
        fs::permissions(dir, fs::perms::owner_all, ec);
        fs::remove_all(dir, ec);
    }
    // Small blocks and files, so that a few hundred commands span several files.
    static Limits Small() {
        // Thirteen commands of the default size come to 3900 bytes, close to one block before
        // compression.
        Limits l;
        l.blockBytes = 4096;
        l.fileBytes = 1024;
        return l;
    }
    // The directory must exist, or the iterator throws. Files set aside and other files are left
    // out by name; the numbers are padded with zeros, so sorting by name puts the oldest first and
    // the newest last.
    std::vector<fs::path> DataFiles() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(dir)) {
            if (DataFileNumber(e.path().filename().string())) out.push_back(e.path());
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    // The Spool is closed on return, so a test opens its own over finished files. A failed
    // assertion in here leaves this function only, and the calling test goes on.
    void Fill(int count, Limits limits = Small()) {
        Spool spool(dir, limits);
        ASSERT_TRUE(spool.Open().empty());
        for (int i = 0; i < count; ++i) ASSERT_EQ(spool.Append(Command(i)), Outcome::Stored);
        ASSERT_TRUE(spool.Flush());
    }
    fs::path dir;
};

TEST_F(SpoolTest, ReadsAHandWrittenFileAndPosition) {
    fs::create_directories(dir);
    const auto bytes = Unhex(testing::kHandWrittenSpoolFile);
    std::ofstream(dir / "spool-0000000000000001.data", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));

    const tools::SpoolSummary summary = tools::SurveySpool(dir);
    EXPECT_TRUE(summary.problems.empty());
    EXPECT_EQ(summary.commands, 1u);
    EXPECT_EQ(summary.oldestMillis, 1700000000000);

    Spool spool(dir);
    EXPECT_TRUE(spool.Open().empty());
    EXPECT_EQ(spool.GetState().oldestMillis, 1700000000000);
    std::vector<base::Buffer> out;
    ASSERT_EQ(spool.Read(out, 100), 1u);
    EXPECT_EQ(out[0], (base::Buffer{'A', 'B'}));
    spool.Commit(1);
    // Its only file read, it is removed; the position names the next place to read.
    EXPECT_TRUE(DataFiles().empty());

    const auto position = DecodePosition(Unhex(
        "53 50 4F 53  00 00 00 00 00 00 00 01  00 00 00 00 00 00 00 10  00 00 00 00  C9 69 D1 82"));
    ASSERT_TRUE(position);
    EXPECT_EQ(position->seq, 1u);
    EXPECT_EQ(position->offset, 16u);
    EXPECT_EQ(position->index, 0u);
}

TEST_F(SpoolTest, KeepsOrderAcrossFilesAndReleasesWhatIsCommitted) {
    Spool spool(dir, Small());
    ASSERT_TRUE(spool.Open().empty());
    ASSERT_TRUE(spool.Available());
    for (int i = 0; i < 500; ++i) ASSERT_EQ(spool.Append(Command(i)), Outcome::Stored);
    ASSERT_TRUE(spool.Flush());
    // Several files are needed here, or the order across a file boundary would not be tested.
    EXPECT_GT(spool.GetState().files, 3u);
    EXPECT_EQ(spool.GetState().commands, 500u);
    // Reading keeps up with appends: the memory block is read too, in its place.
    std::vector<base::Buffer> first;
    // The room is counted in bytes, so the number of commands that came is taken from the batch
    // and not assumed to be ten.
    spool.Read(first, 10 * 300);
    spool.Commit(first.size());
    // These are not flushed, so the last of them may still be in memory when the reading gets
    // there.
    for (int i = 500; i < 520; ++i) ASSERT_EQ(spool.Append(Command(i)), Outcome::Stored);
    auto rest = Drain(spool);
    for (auto& b : rest) first.push_back(std::move(b));
    // All 500 from before and the 20 added midway, the first batch included.
    ASSERT_EQ(first.size(), 520u);
    for (int i = 0; i < 520; ++i) ASSERT_EQ(first[i], Command(i)) << i;
    EXPECT_TRUE(spool.Empty());
    EXPECT_EQ(spool.GetState().files, 0u);
    EXPECT_TRUE(DataFiles().empty());
}

TEST_F(SpoolTest, AfterACrashRepeatsOnlyWhatWasNotCommitted) {
    // Hands the uncommitted commands out again, as a reopening does.
    struct RewindableSpool : Spool {
        using Spool::Spool;
        void Rewind() { resetReader(); }
    };
    Fill(300);
    {
        RewindableSpool spool(dir, Small());
        ASSERT_TRUE(spool.Open().empty());
        std::vector<base::Buffer> out;
        spool.Read(out, 40 * 300);
        spool.Commit(25);  // the kernel took 25; the others were in a write that failed
        ASSERT_GE(out.size(), 30u);
        spool.Rewind();
        out.clear();
        spool.Read(out, 1);
        EXPECT_EQ(out[0], Command(25));  // handed out again
        // A crash: nothing committed after this point; the destructor writes nothing more.
    }
    Spool spool(dir, Small());
    ASSERT_TRUE(spool.Open().empty());
    EXPECT_EQ(spool.GetState().commands, 275u);
    const auto all = Drain(spool);
    ASSERT_EQ(all.size(), 275u);
    for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], Command(static_cast<int>(i) + 25));
}

TEST_F(SpoolTest, CutsATornTail) {
    Fill(100);
    // The newest file is the one a crash would have been writing to.
    const auto last = DataFiles().back();
    const auto size = fs::file_size(last);
    {
        // Part of a block header, then a whole header whose payload never came.
        std::ofstream out(last, std::ios::binary | std::ios::app);
        BlockHeader h;
        // The header promises 5000 bytes, and four follow it.
        h.storedLength = 5000;
        h.rawLength = 5000;
        h.count = 3;
        uint8_t head[kBlockHeaderSize];
        EncodeBlockHeader(h, head);
        out.write(reinterpret_cast<const char*>(head), sizeof head);
        out.write("xxxx", 4);
    }
    Spool spool(dir, Small());
    const auto found = spool.Open();
    // A torn end is reported but does not cost the file: it is cut back to its former size and all
    // 100 commands are still read.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_FALSE(found[0].setAside);
    EXPECT_EQ(fs::file_size(last), size);
    EXPECT_EQ(Drain(spool).size(), 100u);
}

// Damage done to the first of several files.
TEST_F(SpoolTest, SetsDamagedFilesAsideAndReadsTheRest) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> damage;
        bool tailKept;  // whole blocks before the damage are still read
    };
    const Case cases[] = {
        {"byte flipped in a later block",
         [](const fs::path& p) {
             std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
             // Ten bytes before the end lies in the file's last block, so blocks before it can
             // still be read.
             f.seekp(static_cast<std::streamoff>(fs::file_size(p) - 10));
             f.put('\x5A');
         },
         true},
        {"cut short", [](const fs::path& p) { fs::resize_file(p, 10); }, false},
        {"zero length", [](const fs::path& p) { fs::resize_file(p, 0); }, false},
        {"garbage",
         [](const fs::path& p) {
             std::ofstream(p, std::ios::binary | std::ios::trunc) << std::string(5000, 'g');
         },
         false},
        {"block header damaged",
         [](const fs::path& p) {
             std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
             // Byte 12 of a block header begins the raw length, as in the file written by hand
             // above. Setting this top byte to 7F makes the length more than two billion.
             f.seekp(kFileHeaderSize + 12);
             f.put('\x7F');
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty directory, without the damaged file of the one before.
        fs::remove_all(dir);
        Fill(200);
        const auto files = DataFiles();
        // At least two whole files must follow the damaged one, or reading the rest would prove
        // little.
        ASSERT_GE(files.size(), 3u);
        c.damage(files[0]);
        Spool spool(dir, Small());
        auto found = spool.Open();
        auto read = Drain(spool);
        // Damage can show on opening or only when the reading reaches it, so both lists are joined
        // after everything has been read; together they must hold one finding.
        for (auto& f : spool.TakeFindings()) found.push_back(std::move(f));
        ASSERT_EQ(found.size(), 1u);
        EXPECT_TRUE(found[0].setAside);
        EXPECT_EQ(found[0].file, files[0].filename().string());
        EXPECT_TRUE(fs::exists(files[0].string() + ".damaged"));
        EXPECT_EQ(spool.GetState().errors[static_cast<size_t>(Cause::Damaged)], 1u);
        // What follows comes whole and in order.
        ASSERT_FALSE(read.empty());
        // The last command lies in an undamaged file, so reaching it shows that reading went on
        // past the damage.
        EXPECT_EQ(read.back(), Command(199));
        for (size_t i = 1; i < read.size(); ++i) {
            ASSERT_NE(read[i - 1], read[i]);
        }
        // The other cases lose the start of the first file, so the number they begin with is left
        // open.
        if (c.tailKept) {
            EXPECT_EQ(read.front(), Command(0));
        }
    }
}

TEST_F(SpoolTest, RefusesPastItsBoundAndItsReserve) {
    Limits limits = Small();
    // Without compression this would hold 68 commands of 300 bytes.
    limits.maxBytes = 20 * 1024;
    Spool spool(dir, limits);
    ASSERT_TRUE(spool.Open().empty());
    int stored = 0;
    while (spool.Append(Command(stored)) == Outcome::Stored) ++stored;
    EXPECT_GT(stored, 30);
    // The refusal repeats as long as nothing has been read and committed.
    EXPECT_EQ(spool.Append(Command(0)), Outcome::Full);
    EXPECT_LE(spool.GetState().bytes, limits.maxBytes);
    EXPECT_TRUE(spool.Available());  // a bound reached is no fault
    // Reading makes room again.
    Drain(spool);
    EXPECT_EQ(spool.Append(Command(0)), Outcome::Stored);
    // One byte over the limit is refused for its size, although the spool has room again.
    EXPECT_EQ(spool.Append(base::Buffer(kMaxCommandBytes + 1)), Outcome::TooLarge);

    Limits reserve = Small();
    reserve.reserveFraction = 1.0;  // no filesystem is ever that empty
    // This directory lies beside the fixture's own and not in it, so TearDown would not remove it.
    Spool reserved(dir.string() + "-reserve", reserve);
    reserved.Open();
    EXPECT_EQ(reserved.Append(Command(0)), Outcome::Full);
    fs::remove_all(dir.string() + "-reserve");
}

TEST_F(SpoolTest, ADirectoryThatCannotBeUsedLeavesItUnavailable) {
    fs::create_directories(dir);
    fs::create_directories(dir / "target");
    // The link leads to a usable directory, so it is being a link that gets it refused.
    fs::create_directory_symlink(dir / "target", dir / "link");
    std::ofstream(dir / "file") << "x";
    struct Case {
        fs::path path;
        Cause cause;
    };
    // The third path lacks its parent directory too; the spool does not create that, and the
    // failure counts as an input or output error.
    for (const Case& c : {Case{dir / "link", Cause::Unusable}, Case{dir / "file", Cause::Unusable},
                          Case{dir / "missing" / "deeper", Cause::Io}}) {
        SCOPED_TRACE(c.path);
        Spool spool(c.path);
        // An unusable directory is not a finding about a file; it shows in the state and in the
        // error count.
        EXPECT_TRUE(spool.Open().empty());
        EXPECT_FALSE(spool.Available());
        EXPECT_FALSE(spool.GetState().unavailable.empty());
        EXPECT_EQ(spool.GetState().errors[static_cast<size_t>(c.cause)], 1u);
        EXPECT_EQ(spool.Append(Command(1)), Outcome::Unavailable);
    }
    // Someone else's directory is not taken over; once it is ours, Retry takes it.
    if (geteuid() != 0) GTEST_SKIP() << "changing a directory's owner needs root";
    const fs::path other = dir / "other";
    fs::create_directories(other);
    ASSERT_EQ(chown(other.c_str(), 12345, 12345), 0);
    Spool spool(other);
    spool.Open();
    EXPECT_FALSE(spool.Available());
    EXPECT_EQ(spool.GetState().errors[static_cast<size_t>(Cause::Permission)], 1u);
    // Ownership returns to root, which is the user running this part, and the same Spool object
    // then recovers without being opened anew.
    ASSERT_EQ(chown(other.c_str(), 0, 0), 0);
    spool.Retry();
    EXPECT_TRUE(spool.Available());
}

TEST_F(SpoolTest, ReadOnlyFilesystem) {
    fs::create_directories(dir);
    // A read-only mount also stops root, whom permission bits would not.
    if (mount("tmpfs", dir.c_str(), "tmpfs", MS_RDONLY, "size=1m") != 0) {
        GTEST_SKIP() << "mounting a tmpfs is not permitted here";
    }
    Spool spool(dir);
    spool.Open();
    EXPECT_FALSE(spool.Available());
    EXPECT_EQ(spool.GetState().errors[static_cast<size_t>(Cause::ReadOnly)], 1u);
}

TEST_F(SpoolTest, AFullDiskMakesItUnavailableAndKeepsWhatItHolds) {
    fs::create_directories(dir);
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m") != 0) {
        GTEST_SKIP() << "mounting a tmpfs is not permitted here";
    }
    Limits limits = Small();
    // With no reserve the spool may use the disk to its end, so it is the full disk and not the
    // reserve that stops it.
    limits.reserveFraction = 0;
    Spool spool(dir, limits);
    ASSERT_TRUE(spool.Open().empty());
    ASSERT_EQ(spool.Append(Command(0)), Outcome::Stored);
    ASSERT_TRUE(spool.Flush());
    {
        // Another writer takes the rest of the disk after the spool last looked.
        std::ofstream filler(dir / "filler", std::ios::binary);
        // The loop ends when a write fails, and the file stays in place, so the space remains
        // taken while the spool appends.
        const std::string chunk(4096, 'f');
        while (filler.write(chunk.data(), chunk.size())) {
        }
    }
    // Command 0 is already in, so this is both the number of commands stored and the number of the
    // next one. The bound of 5000 ends the loop if no append is ever refused.
    int stored = 1;
    Outcome last = Outcome::Stored;
    while ((last = spool.Append(Command(stored))) == Outcome::Stored && stored < 5000) ++stored;
    // Refused either for the free space it saw or for the write that failed.
    EXPECT_NE(last, Outcome::Stored);
    // The change to unavailable is counted once; the refused append that follows does not raise
    // the count.
    EXPECT_EQ(spool.GetState().errors[static_cast<size_t>(Cause::Full)], 1u);
    EXPECT_NE(spool.Append(Command(0)), Outcome::Stored);
    EXPECT_EQ(spool.GetState().errors[static_cast<size_t>(Cause::Full)], 1u);
    // Every command it took is still there, in order, the unwritten block from memory.
    const auto all = Drain(spool);
    // A command refused must not turn up here, and one accepted must not be missing, even if its
    // block could not be written.
    ASSERT_EQ(all.size(), static_cast<size_t>(stored));
    for (int i = 0; i < stored; ++i) ASSERT_EQ(all[i], Command(i)) << i;
    // Freeing the space is not enough by itself: Retry has to look at the directory again before
    // appends are accepted.
    fs::remove(dir / "filler");
    spool.Retry();
    spool.Flush();
    EXPECT_TRUE(spool.Available()) << spool.GetState().unavailable;
    EXPECT_EQ(spool.Append(Command(0)), Outcome::Stored);
}

TEST_F(SpoolTest, ReadsALargeSpoolInBoundedMemory) {
    // 50 MB of commands, read back a batch at a time: the reader holds one block, not the spool.
    {
        // The default limits are used here, as the memory needed depends on the block size.
        Spool spool(dir);
        ASSERT_TRUE(spool.Open().empty());
        for (int i = 0; i < 50'000; ++i) ASSERT_EQ(spool.Append(Command(i, 1000)), Outcome::Stored);
        ASSERT_TRUE(spool.Flush());
    }
    Spool spool(dir);
    ASSERT_TRUE(spool.Open().empty());
    // Bytes in use on the heap, taken after opening so that what the open spool already holds is
    // not counted against the reading.
    const size_t before = mallinfo2().uordblks;
    size_t peak = 0;
    int next = 0;
    std::vector<base::Buffer> batch;
    while (true) {
        batch.clear();
        // Room for about 262 commands of 1000 bytes, so the spool is read in roughly two hundred
        // batches.
        if (spool.Read(batch, 256 * 1024) == 0) break;
        for (const auto& b : batch) ASSERT_EQ(b, Command(next++, 1000));
        spool.Commit(batch.size());
        // Measured while the batch is still held, so its memory is part of the peak.
        peak = std::max(peak, mallinfo2().uordblks);
    }
    EXPECT_EQ(next, 50'000);
    // A block raw and stored, and the batch.
    EXPECT_LT(peak - before, size_t{4} * 1024 * 1024);
}

}  // namespace
}  // namespace tolvaren::spool
