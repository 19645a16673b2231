// Password digests, the password file and the token of the state record.
#include "state.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "common/helpers.h"

namespace {

// Tests check three things. password_digest must give an uppercase hex MD5 of its text.
// client_password_from_file must digest only the file's first line, with LF or CRLF dropped, and
// print nothing; on an unreadable file it must print one stderr line prefixed with the given
// program name and leave the default digest. The default token must pack the pid and start time,
// with its sign telling sender from recorder.
TEST(PasswordDigest, Md5AsUppercaseHex) {
    struct row {
        const char* text;
        const char* digest;
    };
    const row rows[] = {
        {"", "D41D8CD98F00B204E9800998ECF8427E"},
        {"abc", "900150983CD24FB0D6963F7D28E17F72"},
        {"secret", "5EF50BDFAEBA5BE9DABDC9804099A663"},
    };
    for (const row& r : rows) {
        // Room for 32 hex digits plus the terminating NUL.
        char out[33];
        ASSERT_EQ(password_digest(r.text, out), 0);
        EXPECT_STREQ(out, r.digest) << r.text;
    }
}

// Writes content to a fresh temporary file and returns its path.
std::string temp_file(const std::string& content) {
    // mkstemp rewrites the six X's in place, so the template must be a writable array rather than
    // a string literal.
    char path[] = "/tmp/kl_password_XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, content.data(), content.size()), (ssize_t)content.size());
    close(fd);
    return path;
}

TEST(PasswordFile, FirstLineWithoutItsEnd) {
    struct row {
        const char* what;
        std::string content;
        const char* digest;
    };
    const row rows[] = {
        {"newline", "secret\n", "5EF50BDFAEBA5BE9DABDC9804099A663"},
        {"CRLF and more lines", "secret\r\nother\n", "5EF50BDFAEBA5BE9DABDC9804099A663"},
        {"no line end", "secret", "5EF50BDFAEBA5BE9DABDC9804099A663"},
        {"empty file", "", "D41D8CD98F00B204E9800998ECF8427E"},
    };
    for (const row& r : rows) {
        state_fixture f;
        std::string path = temp_file(r.content);
        // Capturing stderr lets the test prove that a successful read prints nothing.
        testing::internal::CaptureStderr();
        EXPECT_EQ(client_password_from_file(f.state, "kl-send", path.c_str()), 0) << r.what;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << r.what;
        EXPECT_STREQ(f.state->password, r.digest) << r.what;
        unlink(path.c_str());
    }

    state_fixture f;
    testing::internal::CaptureStderr();
    EXPECT_EQ(client_password_from_file(f.state, "kl-rec", "/nonexistent/kl/pw"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "kl-rec: cannot read password file /nonexistent/kl/pw\n");
    EXPECT_STREQ(f.state->password, KL_EMPTY_PASSWORD_DIGEST);
}

TEST(StateDefaults, TokenMarksTheSender) {
    state_fixture sender(true);
    state_fixture recorder(false);
    EXPECT_LT(sender.state->token, 0);
    EXPECT_GT(recorder.state->token, 0);
    for (const client_state* s : {sender.state, recorder.state}) {
        EXPECT_EQ((uint32_t)s->token, (uint32_t)getpid());
        // Bits 32 to 62 hold the start second; the mask drops bit 63, so the sender's negative
        // token still yields a positive time.
        int64_t start = (int64_t)(((uint64_t)s->token >> 32) & 0x7fffffffULL);
        EXPECT_LE(time_now_sec() - start, 5);
        // Both roles start their id counter at 100.
        EXPECT_EQ(s->next_id, 100);
    }
}

}  // namespace
