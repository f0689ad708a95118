// The agent's event stream as arbitrary bytes on a real pipe connection: the reply head of the
// stream request, then server-sent events read one at a time with HttpCon::readBody, as the
// observer reads them, until the stream fails or ends.
#include <cstddef>
#include <cstdint>

#include "connections/HttpCon.h"
#include "support/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    HttpCon con;
    answerWith(data, size, &con);
    if (!con.connect()) {
        return 0;
    }
    con.sendRequest("/sse?events=FuseFileSystem", false, "GET", false);
    // Every event consumes at least one line end of a stream that ends, so the loop ends; the
    // bound only turns a fault into a finding instead of a hang.
    int events = 0;
    while (!con.error && !con.transport.timedOut) {
        Json::Value event = con.readBody(false);
        if (!con.error && !con.transport.timedOut) {
            // What the observer hands on: never null, and the value of a document that began
            // with '{'.
            FUZZ_CHECK(event.isObject());
        }
        FUZZ_CHECK(++events <= static_cast<int>(size) + 2);
    }
    con.disconnect();
    FUZZ_CHECK(!con.transport.connected);
    return 0;
}
