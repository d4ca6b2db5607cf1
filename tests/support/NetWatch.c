/* Preloaded into a program under test: notes every internet socket it makes and every host name it
 * looks up, one line each, in the file that KOLV_NETWATCH_LOG names. Local sockets are not noted. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static void note(const char *what, const char *detail)
{
    const char *path = getenv("KOLV_NETWATCH_LOG");
    if (!path)
        return;
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    char line[512];
    const int n = snprintf(line, sizeof line, "%s %s\n", what, detail ? detail : "(null)");
    if (n > 0)
        (void)!write(fd, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
    close(fd);
}

int socket(int domain, int type, int protocol)
{
    int (*real)(int, int, int) = (int (*)(int, int, int))dlsym(RTLD_NEXT, "socket");
    if (domain == AF_INET || domain == AF_INET6)
        note("socket", domain == AF_INET ? "inet" : "inet6");
    return real(domain, type, protocol);
}

int getaddrinfo(const char *node, const char *service, const struct addrinfo *hints, struct addrinfo **res)
{
    int (*real)(const char *, const char *, const struct addrinfo *, struct addrinfo **) =
        (int (*)(const char *, const char *, const struct addrinfo *, struct addrinfo **))dlsym(RTLD_NEXT,
                                                                                              "getaddrinfo");
    note("lookup", node);
    return real(node, service, hints, res);
}

struct hostent *gethostbyname(const char *name)
{
    struct hostent *(*real)(const char *) = (struct hostent * (*)(const char *)) dlsym(RTLD_NEXT, "gethostbyname");
    note("lookup", name);
    return real(name);
}
