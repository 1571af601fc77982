// Fuzz target: the bytes after a valid opening handshake are fed as frames to
// a server WebSocket stream with a small message limit; every message is read
// until the stream fails or the input ends.
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace beast = boost::beast;
  boost::asio::io_context ioc;
  beast::test::stream client(ioc), server(ioc);
  client.connect(server);
  client.write_some(boost::asio::buffer(std::string(
      "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")));
  client.write_some(boost::asio::buffer(data, size));
  client.close();
  beast::websocket::stream<beast::test::stream&> ws(server);
  ws.read_message_max(4096);
  beast::error_code ec;
  ws.accept(ec);
  while (!ec) {
    beast::flat_buffer buf;
    ws.read(buf, ec);
  }
  return 0;
}
