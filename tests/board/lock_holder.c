/*
 * lock_holder: takes the advisory lock on a device, the way another program
 * sharing the line would, and keeps it in the background until killed, for
 * the emulated board's tests (busybox has no flock).
 *   lock_holder DEVICE
 * Prints the pid of the process holding the lock once the lock is held, and
 * leaves the line's settings alone.
 */

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

int main(int argc, char *argv[])
{
    if (argc != 2) {
        fprintf(stderr, "usage: lock_holder DEVICE\n");
        return 2;
    }
    /* Without blocking on carrier and without becoming its terminal. */
    int fd = open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) {
        perror(argv[1]);
        return 1;
    }
    pid_t pid = fork();
    if (pid < 0) {
        perror("fork");
        return 1;
    }
    if (pid > 0) {
        /* The lock belongs to the open file, which the child shares. */
        printf("%d\n", (int)pid);
        return 0;
    }
    /* The caller reads the pid until standard output closes. */
    int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    for (;;)
        pause();
}
