// HttpCon against a small agent-shaped server on a real socket that misbehaves on demand: the
// request bytes, the reply head and body rules, the one retry, the event stream, and the log.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/log.h"
#include "connections/HttpCon.h"
#include "support/pipe_test_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using Script = TestPipeServer::Script;

// The steady clock never jumps back, so the time bounds checked below hold even if the machine's
// wall clock is set during a run.
double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// An HttpCon whose diagnostics are kept, to count the lines a request writes.
class RecordingHttpCon : public HttpCon {
public:
    // Points the connection at the test server's own pipe. The timeout is in microseconds: with
    // 200000 the timeout test expects two attempts to last at least 0.35 s together.
    RecordingHttpCon(const TestPipeServer& server, uint32_t timeout) {
        transport.setName(server.pipePath());
        transport.timeout = timeout;
    }
    // Formats each diagnostic as a real log would and keeps it in order. vsnprintf cuts text
    // beyond 16383 characters, so only the start of a very long line can be compared; the tests
    // match prefixes for that reason.
    void log(const char* format, ...) override {
        va_list args;
        va_start(args, format);
        char text[16384];
        vsnprintf(text, sizeof text, format, args);
        va_end(args);
        lines.push_back(text);
    }
    // Counts the recorded lines that begin with the prefix. A line shorter than the prefix
    // compares unequal, and an empty prefix would match every line.
    int linesStartingWith(const std::string& prefix) const {
        int count = 0;
        for (const auto& line : lines) {
            count += line.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
        }
        return count;
    }

    std::vector<std::string> lines;
};

// Turns expected JSON text into a value, so results are compared by content, not by spacing or key
// order. EXPECT_TRUE does not stop the test: bad text is reported and the value is still returned.
Json::Value parse(const std::string& text) {
    Json::Value value;
    Json::Reader reader;
    EXPECT_TRUE(reader.parse(text, value, false)) << text;
    return value;
}

// Appends the text to `chunks` in pieces of `piece` bytes, the last one possibly shorter:
// "abcdefgh" by 7 gives "abcdefg" and "h". Chunks already in the vector stay, and `piece` must be
// above 0 or the loop would not advance.
std::string split(const std::string& text, size_t piece, std::vector<std::string>* chunks) {
    for (size_t i = 0; i < text.size(); i += piece) {
        chunks->push_back(text.substr(i, piece));
    }
    return text;
}

const char kOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";

}  // namespace

// Compares whole requests byte for byte, so an added header, a changed letter case or a re-encoded
// url fails. One script serves all three connections, because a request on a connection that was
// not opened beforehand opens and closes its own.
TEST(HttpConRequest, TheBytesSentAreExactlyTheRequest) {
    TestPipeServer server({TestPipeServer::reply(kOk)});
    {
        RecordingHttpCon con(server, 2000000);
        con.sendRequest("/x", true, "GET", false);
        EXPECT_FALSE(con.error) << con.getError();
        // The url goes out as given: the caller has encoded it.
        con.sendRequest("/api/fuseFileSystemAction?action=download&path=%2Fa%20b", true, "GET",
                        false);
        // The JSON object keeps its keys sorted, so the body text compared below does not depend
        // on the order of these assignments.
        Json::Value body;
        body["id"] = 5;
        body["recursive"] = false;
        con.sendJson("/api/removeLocallyFile", body, true, false);
        EXPECT_FALSE(con.error) << con.getError();
    }
    ASSERT_TRUE(server.waitForConnections(3));
    auto requests = server.requests();
    // An ASSERT, because the lines below index three requests and must not run with fewer.
    ASSERT_EQ(3u, requests.size());
    // A GET is the request line and the empty line alone; no header is sent, not even Host.
    EXPECT_EQ("GET /x HTTP/1.1\r\n\r\n", requests[0]);
    EXPECT_EQ("GET /api/fuseFileSystemAction?action=download&path=%2Fa%20b HTTP/1.1\r\n\r\n",
              requests[1]);
    // The length counts the newline that ends the JSON text: 26 bytes from brace to brace plus 1
    // make 27. The two must stay in step, or the agent would wait for a byte or leave one unread.
    EXPECT_EQ(
        "POST /api/removeLocallyFile HTTP/1.1\r\n"
        "content-type: application/json;charset=UTF-8\r\n"
        "Content-Length: 27\r\n\r\n"
        "{\"id\":5,\"recursive\":false}\n",
        requests[2]);
}

// Runs one request per row and checks the value, error text, status, log and connection count
// together. The chunk borders matter as much as the bytes: without a content-length only the bytes
// that came with the head count as body, so the same "{}" succeeds in one chunk and fails in a
// later one.
TEST(HttpConReply, HeadAndBodyRules) {
    struct Case {
        const char* name;
        std::vector<std::string> chunks;  // each one a read of its own on the client's side
        // When false, the connection stays open until the client closes it, so a client waiting
        // for more bytes runs into its deadline instead of being released by the close. When true,
        // the close itself is under test: it ends an error's body line but breaks an announced
        // body.
        bool closeAfter;                  // the server closes once the chunks are read
        // When false, a successful request returns null and no JSON is parsed, which lets the rows
        // with a bare head succeed.
        bool readBody;
        bool error;
        // "sys_readData" is special as well: only the beginning and the last three characters of
        // that message are compared.
        std::string text;  // expected error text; "*" means the JSON reader's messages
        // Stays 0 when the status line is refused. The code 4294967496 is 2^32 + 200, so a parser
        // that cut it to 32 bits would take it for 200; the row demands an error instead.
        int32_t status;
        // Keeps the space that follows the code, as in " OK", and is empty when nothing follows.
        // The row with a NUL byte gives explicit lengths, 22 for the reply and 4 for this text,
        // because a string built from a plain literal would end at the NUL.
        std::string statusText;
        const char* value;  // expected JSON, or null
    } cases[] = {
        {"one chunk", {"HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n{\"a\":123456}"}, false,
         true, false, "No error msg.", 200, " OK", "{\"a\":123456}"},
        {"CR at the end of one read, LF at the start of the next",
         {"HTTP/1.1 200 OK\r", "\nContent-Length: 2\r", "\n\r", "\n{}"}, false, true, false,
         "No error msg.", 200, " OK", "{}"},
        {"bare LF and bare CR end lines too", {"HTTP/1.1 200 OK\nContent-Length: 2\r\r{}"}, false,
         true, false, "No error msg.", 200, " OK", "{}"},
        {"a NUL byte stays in the buffer", {std::string("HTTP/1.1 200 O\0K\r\n\r\n{}", 22)},
         false, true, false, "No error msg.", 200, std::string(" O\0K", 4), "{}"},
        {"upper-case content-length, body in a later read",
         {"HTTP/1.1 200 OK\r\nCONTENT-LENGTH:12\r\n\r\n", "{\"a\":123456}"}, false, true, false,
         "No error msg.", 200, " OK", "{\"a\":123456}"},
        {"indented content-length, body in a later read",
         {"HTTP/1.1 200 OK\r\n   content-length: 12\r\n\r\n{\"a\"", ":123456}"}, false, true,
         false, "No error msg.", 200, " OK", "{\"a\":123456}"},
        {"a later content-length replaces an earlier one",
         {"HTTP/1.1 200 OK\r\nContent-Length: 900\r\nContent-Length: 2\r\n\r\n{}"}, false, true,
         false, "No error msg.", 200, " OK", "{}"},
        {"bytes past the length that came with it are parsed with it",
         {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}  \n"}, false, true, false,
         "No error msg.", 200, " OK", "{}"},
        {"no content-length: the body is what came with the head",
         {"HTTP/1.1 200 OK\r\nX-Other: 1\r\n\r\n{\"b\":1}"}, false, true, false, "No error msg.",
         200, " OK", "{\"b\":1}"},
        {"non-numeric content-length counts as 0", {"HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n[1]"},
         false, true, false, "No error msg.", 200, " OK", "[1]"},
        {"no content-length and the body later: empty JSON",
         {"HTTP/1.1 200 OK\r\n\r\n", "{}"}, false, true, true, "*", 200, " OK", nullptr},
        {"a body that is no JSON", {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc"}, false,
         true, true, "*", 200, " OK", nullptr},
        {"leading whitespace and no status text", {" \t HTTP/1.0 204\r\n\r\n"}, false, false,
         false, "No error msg.", 204, "", nullptr},
        {"299 is still success", {"HTTP/1.1 299 Fine\r\n\r\n"}, false, false, false,
         "No error msg.", 299, " Fine", nullptr},
        {"404 with a body line",
         {"HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\n{}\n"}, false, true, true,
         "Unexpected HTTP reply status:  Not Found\n\n{}", 404, " Not Found", nullptr},
        {"300 with the body line in a later read",
         {"HTTP/1.1 300 Multiple Choices\r\n\r\n", "see other\r\n"}, false, true, true,
         "Unexpected HTTP reply status:  Multiple Choices\n\nsee other", 300,
         " Multiple Choices", nullptr},
        {"199 is no success", {"HTTP/1.1 199 Early\r\n\r\n\r\n"}, false, true, true,
         "Unexpected HTTP reply status:  Early\n\n", 199, " Early", nullptr},
        {"404 whose body line ends with the connection",
         {"HTTP/1.1 404 Not Found\r\n\r\n{}"}, true, true, true,
         "Unexpected HTTP reply status:  Not Found\n\n{}", 404, " Not Found", nullptr},
        {"lower-case http is not HTTP", {"http/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"},
         false, true, true, "Not an HTTP reply header: http/1.1 200 OK", 0, "", nullptr},
        {"a status line without a code", {"HTTP/1.1 OK\r\n\r\n{}"}, false, true, true,
         "No HTTP reply status code: HTTP/1.1 OK", 0, "", nullptr},
        {"a code past 32 bits", {"HTTP/1.1 4294967496 OK\r\n\r\n{}"}, false, true, true,
         "No HTTP reply status code: HTTP/1.1 4294967496 OK", 0, "", nullptr},
        {"a body cut short by the agent", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{}"},
         true, true, true, "sys_readData", 200, " OK", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The script captures its own copies of the row's data and so does not depend on the loop
        // variable.
        std::vector<std::string> chunks = c.chunks;
        bool closeAfter = c.closeAfter;
        // The request is read before the reply goes out, so that a row tests only how the reply is
        // handled and not a failed send, which would bring in the retry.
        TestPipeServer server({[chunks, closeAfter](TestPipeConnection& s) {
            s.readRequest();
            s.sendChunks(chunks);
            if (!closeAfter) {
                s.waitForClose();
            }
        }});
        RecordingHttpCon con(server, 2000000);
        Json::Value value = con.sendRequest("/r", c.readBody, "GET", false);
        EXPECT_EQ(c.error, con.error);
        if (c.text == "*") {
            // Only the beginning of the JSON reader's message is fixed; the column and wording
            // that follow are left open.
            EXPECT_EQ(0u, con.getError().find("* Line 1, Column ")) << con.getError();
        } else if (c.text == "sys_readData") {
            EXPECT_EQ(0u, con.getError().find("sys_readData")) << con.getError();
            EXPECT_EQ("109", con.getError().substr(con.getError().size() - 3));
        } else {
            EXPECT_EQ(c.text, con.getError());
        }
        EXPECT_FALSE(con.transport.timedOut);
        EXPECT_EQ(c.status, con.statusCode);
        EXPECT_EQ(c.statusText, con.statusText);
        // A row without expected JSON demands a null value, both for failures and for requests
        // that did not ask for the body.
        EXPECT_EQ(c.value ? parse(c.value) : Json::Value(), value);
        // No retry after a complete head, and the request's own connection is closed again.
        EXPECT_EQ(0, con.linesStartingWith("Doing retry after error: "));
        // A failed request writes exactly one error line, and a successful one writes none.
        EXPECT_EQ(c.error ? 1 : 0, con.linesStartingWith("sendRequestWithBody(\"/r\"): ERROR. "));
        EXPECT_FALSE(con.transport.connected);
        // Waiting for one connection and then comparing the total shows that the request did not
        // connect a second time.
        EXPECT_TRUE(server.waitForConnections(1));
        EXPECT_EQ(1, server.connections());
    }
}

// Spreads one reply over many small reads, so that the head, the length and the numbers are cut at
// arbitrary places. A body parsed before its announced length has arrived would be broken JSON.
TEST(HttpConReply, ABodyInManyChunksIsParsedWhenComplete) {
    std::string body = "{\"items\":[";
    for (int i = 0; i < 400; ++i) {
        body += (i ? "," : "") + std::to_string(i * 7);
    }
    body += "]}";
    std::vector<std::string> chunks;
    // The body is 1851 bytes and the head 41, so pieces of 7 bytes give 271 chunks.
    split("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
          7, &chunks);
    TestPipeServer server({TestPipeServer::replyInChunks(chunks)});
    // Hundreds of round trips, each a wake-up of both sides: a deadline no busy machine reaches.
    RecordingHttpCon con(server, 60000000);
    Json::Value value = con.sendRequest("/big", true, "GET", true);
    ASSERT_FALSE(con.error) << con.getError();
    EXPECT_EQ(parse(body), value);
    // The debug flag shows the request and the body once.
    EXPECT_EQ(1, con.linesStartingWith("sendRequestWithBody:\n========\nGET /big HTTP/1.1\r\n"));
    // The prefix holds the whole body, so this also proves that the logged text is complete; its
    // 1851 bytes fit the recorder's buffer.
    EXPECT_EQ(1, con.linesStartingWith("sendRequestWithBody(\"/big\"): " + body));
}

// Covers failures before a complete head has arrived: they are retried once on a new connection,
// and the second outcome is final.
TEST(HttpConRetry, OneRetryOnlyAfterAFailedSendOrHead) {
    {
        SCOPED_TRACE("broken while the head is read; the retry has a deadline of its own");
        // The announced 8 bytes are exactly {"n":42}.
        std::string full = "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n{\"n\":42}";
        // Each attempt ends well within one deadline, even on a busy machine; both together
        // take longer than one.
        TestPipeServer server({[](TestPipeConnection& s) {
                                   s.readRequest();
                                   s.send("HTTP/1.1 200 OK\r\nContent-");
                                   // Each attempt takes about 1.8 s against a deadline of 3 s, and
                                   // both take about 3.6 s. If the retry inherited the first
                                   // attempt's deadline, it would time out. The script's return
                                   // then closes the connection in the middle of a header name.
                                   s.pause(1800);
                               },
                               [full](TestPipeConnection& s) {
                                   s.readRequest();
                                   s.pause(1800);
                                   s.send(full);
                                   s.waitForClose();
                               }});
        RecordingHttpCon con(server, 3000000);
        Json::Value value = con.sendRequest("/r", true, "GET", false);
        EXPECT_FALSE(con.error) << con.getError();
        EXPECT_FALSE(con.transport.timedOut);
        EXPECT_EQ(42, value["n"].asInt());
        // Together these two counts say that the read error caused a retry and that no other retry
        // happened.
        EXPECT_EQ(1, con.linesStartingWith("Doing retry after error: sys_readData"));
        EXPECT_EQ(1, con.linesStartingWith("Doing retry after error: "));
        ASSERT_TRUE(server.waitForConnections(2));
        auto requests = server.requests();
        ASSERT_EQ(2u, requests.size());
        // The retry must repeat the request unchanged; leftovers of the broken attempt must not
        // get into it.
        EXPECT_EQ(requests[0], requests[1]);
    }
    {
        SCOPED_TRACE("a second failure ends the request");
        // Reads the request and returns, which closes the connection without a reply. The same
        // script serves the retry, so both attempts fail alike.
        TestPipeServer server({[](TestPipeConnection& s) { s.readRequest(); }});
        RecordingHttpCon con(server, 2000000);
        EXPECT_TRUE(con.sendRequest("/r", true, "GET", false).isNull());
        EXPECT_TRUE(con.error);
        EXPECT_EQ(0u, con.getError().find("sys_readData")) << con.getError();
        EXPECT_EQ(1, con.linesStartingWith("Doing retry after error: "));
        EXPECT_EQ(1, con.linesStartingWith("sendRequestWithBody(\"/r\"): ERROR. sys_readData"));
        EXPECT_TRUE(server.waitForConnections(2));
        EXPECT_EQ(2, server.connections());
    }
    {
        SCOPED_TRACE("the first connection is dropped before the request is read");
        // The drop may show up while sending or while reading the head, depending on timing, so
        // the check below counts the retry without naming its cause.
        TestPipeServer server({[](TestPipeConnection&) {}, TestPipeServer::reply(kOk)});
        RecordingHttpCon con(server, 2000000);
        con.sendRequest("/r", true, "GET", false);
        EXPECT_FALSE(con.error) << con.getError();
        EXPECT_EQ(1, con.linesStartingWith("Doing retry after error: "));
    }
}

// Each attempt gets the full 0.2 s, so about 0.4 s pass in all. The lower bound of 0.35 s leaves
// some slack yet rules out a single attempt, and the upper one allows for a busy machine.
TEST(HttpConRetry, AServerThatNeverAnswersTimesOutTwice) {
    TestPipeServer server({[](TestPipeConnection& s) {
        s.readRequest();
        s.waitForClose();
    }});
    RecordingHttpCon con(server, 200000);
    auto start = Clock::now();
    EXPECT_TRUE(con.sendRequest("/r", true, "GET", false).isNull());
    EXPECT_GE(secondsSince(start), 0.35);
    EXPECT_LT(secondsSince(start), 3.0);
    // A timeout is reported through `timedOut` alone: `error` stays false and the error text is
    // untouched. A caller that looks only at `error` would take the null result for a success.
    EXPECT_TRUE(con.transport.timedOut);
    EXPECT_FALSE(con.error);
    EXPECT_EQ("No error msg.", con.getError());
    EXPECT_EQ(1, con.linesStartingWith("Doing retry after error: "));
    EXPECT_EQ(1, con.linesStartingWith("sendRequestWithBody(\"/r\"): Timeout"));
    EXPECT_EQ(0, con.linesStartingWith("sendRequestWithBody(\"/r\"): ERROR"));
    EXPECT_TRUE(server.waitForConnections(2));
    EXPECT_EQ(2, server.connections());
}

TEST(HttpConRetry, NoAgentFailsWithoutRetry) {
    TestPipeServer server({TestPipeServer::reply(kOk)});
    RecordingHttpCon con(server, 2000000);
    // Replaces the name set by the constructor, so opening the connection itself fails. Only a
    // failed send or head is retried, so this ends the request at once.
    con.transport.setName(uniquePipePath());  // nobody listens there
    EXPECT_TRUE(con.sendRequest("/r", true, "GET", false).isNull());
    EXPECT_TRUE(con.error);
    EXPECT_EQ("CreateFile (Named Pipe) Error: 2", con.getError());
    EXPECT_EQ(0, con.linesStartingWith("Doing retry"));
    EXPECT_EQ(1, con.linesStartingWith(
                     "sendRequestWithBody(\"/r\"): ERROR. CreateFile (Named Pipe) Error: 2"));
}

namespace {

// Has no content-length, since a stream has no known end; events are delimited by empty lines
// instead.
const char kStreamHead[] = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n";

// The stream's head, read by the client, then `group`, then a wait for the client to close; with
// an empty `group` the agent closes the stream instead.
Script streamThen(std::string group) {
    // Waiting until the head has been read keeps `group` out of that read, so the events are
    // fetched by readBody and not left over from the request. The script owns its copy of `group`.
    return [group](TestPipeConnection& s) {
        s.readRequest();
        s.send(kStreamHead);
        s.waitDrained();
        if (group.empty()) {
            return;
        }
        s.send(group);
        s.waitForClose();
    };
}

// Opens the event stream as the observer does.
void openStream(RecordingHttpCon& con) {
    // Connecting first is what keeps the connection open after the request; a request that has to
    // connect by itself also closes. A failed ASSERT leaves only this helper, and the calling test
    // goes on.
    ASSERT_TRUE(con.connect()) << con.getError();
    Json::Value none = con.sendRequest("/sse?events=FuseFileSystem", false, "GET", false);
    ASSERT_FALSE(con.error) << con.getError();
    EXPECT_TRUE(none.isNull());
    EXPECT_TRUE(con.transport.connected);
}

}  // namespace

// Follows three events through one connection: the first arrives with the reply head, the second
// in one chunk, the third over four. Each readBody call must return exactly one of them and keep
// whatever follows for the next call.
TEST(HttpConEvents, EventsAreReadOneGroupAtATime) {
    std::vector<std::string> groups = {
        "event: FuseFileSystem\r\ndata: {\"event\":\"B\"}\r\n\r\n",
        "data: {\"event\":\"C\",",  // one event across reads, "\r\n" split between them
        "\"id\":7}\r",
        "\n\r",
        "\n",
    };
    TestPipeServer server({[groups](TestPipeConnection& s) {
        s.readRequest();
        // The first event comes in the same read as the reply head.
        s.send(std::string(kStreamHead) + "data: {\"event\":\"A\"}\n\n");
        s.waitDrained();
        s.sendChunks(groups);
        s.waitForClose();
    }});
    RecordingHttpCon con(server, 0);
    openStream(con);
    // This event was already taken in while sendRequest read the head, so it has to survive in the
    // buffer until readBody asks for it.
    EXPECT_EQ(parse("{\"event\":\"A\"}"), con.readBody(false));
    EXPECT_EQ(parse("{\"event\":\"B\"}"), con.readBody(true));
    // The argument true makes readBody log the event it read.
    EXPECT_EQ(1, con.linesStartingWith("Reply Body:{\"event\":\"B\"}"));
    EXPECT_EQ(parse("{\"event\":\"C\",\"id\":7}"), con.readBody(false));
    EXPECT_FALSE(con.error) << con.getError();
    // Three events, but one request: reading on must not send anything again.
    EXPECT_EQ(1u, server.requests().size());
    con.disconnect();
    EXPECT_FALSE(con.transport.connected);
}

// Each group ends a readBody call with an error and null. In the first row the two lines are
// joined with nothing between them, so the second "data: " lands inside the JSON and the parse
// fails. A group without data reports "Connection was closed" although the agent still holds the
// connection open.
TEST(HttpConEvents, GroupsThatAreNoEvent) {
    struct Case {
        const char* name;
        std::string group;  // empty: the agent closes the stream instead
        std::string text;   // expected error text, or its beginning when it ends with "..."
    } cases[] = {
        {"an object split over two data lines", "data: {\"a\":\ndata: 1}\n\n",
         "Bad json structure: \"data: {\"a\":data: 1}\"\n* Line 1, Column ..."},
        {"an empty group", "\n", "Connection was closed"},
        {"a group of comments", ": keep-alive\n: again\n\n", "Connection was closed"},
        {"the stream is closed", "", "sys_readData..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestPipeServer server({streamThen(c.group)});
        RecordingHttpCon con(server, 0);
        openStream(con);
        EXPECT_TRUE(con.readBody(false).isNull());
        EXPECT_TRUE(con.error);
        std::string text = con.getError();
        // Strips the three dots and compares only that many characters: "sys_readData..." checks
        // the first 12. Requiring more than three characters first keeps the subtraction from
        // wrapping on short texts.
        if (c.text.size() > 3 && c.text.compare(c.text.size() - 3, 3, "...") == 0) {
            EXPECT_EQ(c.text.substr(0, c.text.size() - 3), text.substr(0, c.text.size() - 3));
        } else {
            EXPECT_EQ(c.text, text);
        }
        EXPECT_EQ(1, con.linesStartingWith("readBody() Error: " + text));
        // The observer's connection stays open until it disconnects.
        EXPECT_TRUE(con.transport.connected);
    }
}

// The agent sends the head and then nothing, so only the shutdown flag can end the read; the
// connection has no deadline that would do it.
TEST(HttpConEvents, ShutdownEndsAWaitingReadWithinASecond) {
    TestPipeServer server({[](TestPipeConnection& s) {
        s.readRequest();
        s.send(kStreamHead);
        s.waitForClose();
    }});
    RecordingHttpCon con(server, 0);
    openStream(con);
    // Declared after `con` and therefore destroyed before it, while the flag it was given still
    // exists.
    DelayedShutdown stopper(con.transport.shutdown, 200);
    EXPECT_TRUE(con.readBody(false).isNull());
    // One wait slice of a second at the most, and room for a busy machine.
    EXPECT_LT(stopper.secondsSinceRaised(), 2.0);
    EXPECT_TRUE(con.error);
    // Unlike a timeout, a shutdown is reported as an error with a text of its own.
    EXPECT_EQ("Shutdown", con.getError());
    EXPECT_EQ(1, con.linesStartingWith("readBody() Error: Shutdown"));
}

// Sends the same kind of request twice with the debug flag on, so the verbose setting is what
// differs. The urls "/quiet" and "/loud" tell the two runs apart in the log file.
TEST(FuseHttpConLog, HttpconsLinesOnlyWithTheVerboseByte) {
    const char* tmp = getenv("KX_TEST_TMP");
    // The process id keeps parallel test runs apart; the unlink below removes a file left over
    // from an earlier run with the same id.
    std::string logFile = std::string(tmp ? tmp : "/tmp") + "/httpcon-log-" +
                          std::to_string(getpid()) + ".log";
    unlink(logFile.c_str());
    TestPipeServer server({TestPipeServer::reply(kOk)});
    logInit(logFile.c_str(), 0);  // HTTPCONS messages of logMessage would be dropped at 0
    for (bool verbose : {false, true}) {
        FuseHttpCon con;
        con.verbose = verbose;
        con.transport.setName(server.pipePath());
        con.transport.timeout = 2000000;
        con.sendRequest(verbose ? "/loud" : "/quiet", true, "GET", true);
        EXPECT_FALSE(con.error) << con.getError();
    }
    logInit(nullptr, 0);
    std::ifstream in(logFile);
    std::stringstream text;
    text << in.rdbuf();
    std::string log = text.str();
    EXPECT_EQ(std::string::npos, log.find("/quiet"));
    EXPECT_NE(std::string::npos, log.find(" HTTPCONS):[0:")) << log;
    EXPECT_NE(std::string::npos, log.find("]line: \"HTTP/1.1 200 OK\"\n")) << log;
    EXPECT_NE(std::string::npos, log.find("]sendRequestWithBody(\"/loud\"): {}\n")) << log;
    unlink(logFile.c_str());
}

// On a connection opened beforehand, neither an error nor a retry may close it, since its owner
// decides when to disconnect. After a broken head the second connection takes the first one's
// place and stays open in turn.
TEST(HttpConEvents, ARequestOnAnOpenConnectionLeavesItOpenWhateverTheOutcome) {
    struct Case {
        const char* name;
        std::vector<Script> scripts;  // one per connection, in order
        bool error;
        std::string text;
        // Counts the retry's connection too: the broken head makes 2, while a complete but refused
        // reply stays at 1.
        int connections;
    } cases[] = {
        {"a status outside 2xx",
         {TestPipeServer::reply("HTTP/1.1 503 Busy\r\n\r\nlater\r\n")},
         true, "Unexpected HTTP reply status:  Busy\n\nlater", 1},
        {"no HTTP reply", {TestPipeServer::reply("SSH-2.0\r\n\r\n")}, true,
         "Not an HTTP reply header: SSH-2.0", 1},
        {"a head broken off: the retry's connection is kept with the bytes after its head",
         {[](TestPipeConnection& s) {
              s.readRequest();
              s.send("HTTP/1.1 200 OK\r\nContent-");
          },
          TestPipeServer::reply(std::string(kStreamHead) + "data: {\"event\":\"A\"}\n\n")},
         false, "", 2},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestPipeServer server(c.scripts);
        RecordingHttpCon con(server, 2000000);
        ASSERT_TRUE(con.connect()) << con.getError();
        EXPECT_TRUE(con.sendRequest("/sse?events=FuseFileSystem", false, "GET", false).isNull());
        EXPECT_EQ(c.error, con.error);
        if (c.error) {
            // The error text holds the body line "later" even though the request did not ask for
            // the body.
            EXPECT_EQ(c.text, con.getError());
        } else {
            // The event followed the head on the retry's connection, so it must not be dropped
            // together with the remains of the first attempt.
            EXPECT_EQ(parse("{\"event\":\"A\"}"), con.readBody(false));
            EXPECT_FALSE(con.error) << con.getError();
        }
        EXPECT_TRUE(con.transport.connected);
        EXPECT_EQ(c.connections, server.connections());
        con.disconnect();
        EXPECT_FALSE(con.transport.connected);
    }
}

namespace {

// What one head line or one event may hold, and one reply body.
constexpr size_t kLineBound = 1u << 20;
const char kLineTooLong[] = "Reply line longer than 1048576 bytes";

// `prefix` and `suffix` around as many `fill` bytes as make `size` bytes in all.
std::string sized(const std::string& prefix, size_t size, const std::string& suffix,
                  char fill = 'x') {
    // `size` is the length of the result, not of the filling: ("ab", 5, "c") gives "abxxc". It
    // must be at least the length of prefix and suffix together, or the unsigned subtraction wraps
    // to a huge count.
    return prefix + std::string(size - prefix.size() - suffix.size(), fill) + suffix;
}

}  // namespace

// The first line "HTTP/1.1 200 OK" takes 17 bytes with its line end, so adding 17 makes the X-Pad
// line alone exactly as long as the bound; its own line end is not counted. An announced
// 4294967296 is reported as 4294967295: the length stops at the largest 32-bit value, where
// wrapping to 0 would slip under the body bound.
TEST(HttpConBounds, AReplyPastItsBoundsFailsWithoutWaitingForTheRest) {
    struct Case {
        const char* name;
        std::string reply;  // sent on every connection; the agent then waits for the close
        std::string text;   // expected error text; empty for success
        int connections;
    } cases[] = {
        {"a head line of exactly the bound",
         sized("HTTP/1.1 200 OK\r\nX-Pad: ", 17 + kLineBound, "") +
             "\r\nContent-Length: 2\r\n\r\n{}",
         "", 1},
        {"a head line one byte past it",
         sized("HTTP/1.1 200 OK\r\nX-Pad: ", 17 + kLineBound + 1, "") +
             "\r\nContent-Length: 2\r\n\r\n{}",
         kLineTooLong, 2},
        {"a status line that never ends", sized("HTTP/1.1 200 OK", kLineBound + 4096, ""),
         kLineTooLong, 2},
        {"a body announced one byte past the bound",
         "HTTP/1.1 200 OK\r\nContent-Length: 67108865\r\n\r\n{}",
         "Reply body longer than 67108864 bytes: 67108865", 1},
        {"a body announced at 4 GiB",
         "HTTP/1.1 200 OK\r\nContent-Length: 4294967296\r\n\r\n{}",
         "Reply body longer than 67108864 bytes: 4294967295", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestPipeServer server({TestPipeServer::reply(c.reply)});
        // Without the bounds the request would wait for the rest until this deadline.
        RecordingHttpCon con(server, 10000000);
        auto start = Clock::now();
        Json::Value value = con.sendRequest("/r", true, "GET", false);
        // Half the deadline: a request that waited for the missing bytes would take 10 s and fail
        // here.
        EXPECT_LT(secondsSince(start), 5.0);
        EXPECT_FALSE(con.transport.timedOut);
        EXPECT_EQ(!c.text.empty(), con.error);
        if (c.text.empty()) {
            EXPECT_EQ(parse("{}"), value);
        } else {
            EXPECT_EQ(c.text, con.getError());
            EXPECT_TRUE(value.isNull());
        }
        // A line past the bound is a reply broken off while the head is read: one retry. A body
        // past it ends the request at once.
        EXPECT_EQ(c.connections - 1, con.linesStartingWith("Doing retry after error: "));
        EXPECT_FALSE(con.transport.connected);
        EXPECT_TRUE(server.waitForConnections(c.connections));
        EXPECT_EQ(c.connections, server.connections());
    }
}

// The bound applies to the whole event, without line ends, and not just to each line. An event of
// exactly 1048576 bytes still parses; one more byte, or an event that never closes, fails the
// read.
TEST(HttpConBounds, AnEventPastTheBoundFailsTheStream) {
    struct Case {
        const char* name;
        std::string group;
        bool error;
    } cases[] = {
        {"an event of exactly the bound", sized("data: {\"p\":\"", kLineBound, "\"}") + "\n\n",
         false},
        {"an event one byte past it", sized("data: {\"p\":\"", kLineBound + 1, "\"}") + "\n\n",
         true},
        {"an event line that never ends", sized("data: {\"p\":\"", kLineBound + 4096, ""), true},
        {"short lines that never close the event",
         [] {
             std::string lines;
             // Each line is 8 bytes, so the loop ends after 262144 lines. Even without their
             // newlines they join to 1835008 bytes, well past the bound, although no single line
             // comes near it.
             while (lines.size() < 2 * kLineBound) {
                 lines += "data: x\n";
             }
             return lines;
         }(),
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestPipeServer server({streamThen(c.group)});
        // Without the bound the read would wait for the event's end until this deadline.
        RecordingHttpCon con(server, 10000000);
        openStream(con);
        auto start = Clock::now();
        Json::Value event = con.readBody(false);
        EXPECT_LT(secondsSince(start), 5.0);
        EXPECT_FALSE(con.transport.timedOut);
        EXPECT_EQ(c.error, con.error);
        if (c.error) {
            EXPECT_TRUE(event.isNull());
            EXPECT_EQ(kLineTooLong, con.getError());
            EXPECT_EQ(1, con.linesStartingWith(std::string("readBody() Error: ") + kLineTooLong));
        } else {
            // The wrapping data: {"p":""} takes 14 bytes, so the value must come back with all of
            // its 1048562 characters.
            EXPECT_EQ(kLineBound - strlen("data: {\"p\":\"\"}"), event["p"].asString().size());
        }
        // The observer's connection stays open until it disconnects.
        EXPECT_TRUE(con.transport.connected);
    }
}
