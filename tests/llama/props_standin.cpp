// A stand-in for llama-server where the real one cannot be made to misbehave: it listens where
// the host's command line says ("--host", "--port") and answers every request with the status
// and body in LLAMA_STANDIN_PROPS ("{status} {body}"), for example "503 {}" for a server that
// never becomes ready or "200 {}" for props without "n_ctx". With LLAMA_STANDIN_RECORD it
// appends every request it receives to that file: as a program that took the server's port
// first, it shows what the host sent it. With LLAMA_STANDIN_DELAY_MS it waits that long before it
// listens, as a server loading its model does. With LLAMA_STANDIN_HOLD it opens that file and keeps
// it open, as the server keeps its model: on a file system that does not answer, its end waits.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  std::string host, port;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--host") host = argv[i + 1];
    if (std::string(argv[i]) == "--port") port = argv[i + 1];
  }
  const char* props = std::getenv("LLAMA_STANDIN_PROPS");
  const char* record = std::getenv("LLAMA_STANDIN_RECORD");
  std::string answer = props != nullptr ? props : "503 {}";
  std::string status = answer.substr(0, answer.find(' '));
  std::string body = answer.find(' ') == std::string::npos ? "" : answer.substr(answer.find(' ') + 1);

  if (const char* hold = std::getenv("LLAMA_STANDIN_HOLD")) {
    if (::open(hold, O_RDONLY) < 0) {
      std::perror("props stand-in: cannot open the file to hold");
      return 1;
    }
  }
  if (const char* delay = std::getenv("LLAMA_STANDIN_DELAY_MS")) ::usleep(static_cast<useconds_t>(std::atoi(delay)) * 1000);
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(std::atoi(port.c_str())));
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1 ||
      ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 16) != 0) {
    std::perror("props stand-in: cannot listen");
    return 1;
  }
  std::printf("props stand-in listening on %s:%s\n", host.c_str(), port.c_str());
  std::fflush(stdout);
  std::string reply = "HTTP/1.1 " + status + " X\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  for (;;) {
    int client = ::accept(listener, nullptr, nullptr);
    if (client < 0) continue;
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(client, buffer, sizeof buffer);
      if (n <= 0) break;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    if (record != nullptr) {
      if (std::FILE* file = std::fopen(record, "ab")) {
        std::fwrite(head.data(), 1, head.size(), file);
        std::fclose(file);
      }
    }
    (void)!::write(client, reply.data(), reply.size());
    ::close(client);
  }
}
