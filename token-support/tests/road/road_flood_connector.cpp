// An ordinary program of the user that connects to a socket of the system's services and waits
// for what the service does with it, writing nothing. A copy of it, carrying a genuine program's
// identity record and signature, is what a flooding attacker runs: every connection makes the
// service check a new process. Arguments: the socket's path and how long to wait, in
// milliseconds. The exit status says what happened: 0 the service ended the connection without a
// byte, 1 it sent something (it took the peer), 2 it did neither within the wait, 3 no connection.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) return 4;
  const std::string path = argv[1];
  const int wait = std::stoi(argv[2]);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return 4;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int connection = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connection < 0) return 3;
  if (::connect(connection, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return 3;
  pollfd readable{connection, POLLIN, 0};
  if (::poll(&readable, 1, wait) <= 0) return 2;
  char byte = 0;
  return ::recv(connection, &byte, 1, 0) > 0 ? 1 : 0;
}
