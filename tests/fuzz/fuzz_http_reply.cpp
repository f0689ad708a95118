// The agent's reply to one request, as arbitrary bytes on a real pipe connection: the status line,
// the head lines with their content-length, and the JSON body, through HttpCon::sendRequest as the
// agent client calls it. The peer closes after the input, so every input ends the request.
#include <cstddef>
#include <cstdint>

#include "connections/HttpCon.h"
#include "support/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    HttpCon con;
    answerWith(data, size, &con);
    Json::Value body = con.sendRequest("/api/settings", true, "GET", false);

    // A request that passed had a 2xx status line, and what it returns is its body as JSON.
    if (!con.error && !con.transport.timedOut) {
        FUZZ_CHECK(con.statusCode >= 200 && con.statusCode <= 299);
    } else {
        FUZZ_CHECK(body.isNull());
    }
    FUZZ_CHECK(!con.transport.connected);
    return 0;
}
