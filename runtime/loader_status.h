// runtime/loader_status.h - the Loader's status block and the wait for an idle Loader.
#pragma once

struct loader_status_block {
    int readable;
    int auto_mode;  // the "auto" key
    int online;
    unsigned online_count;
    unsigned offline_count;
    int state;      // 0 idle, otherwise busy
    char dir[1024];
    char file[1024];
    unsigned char fieldmask;  // one bit per key received; 0xFF when complete
};

extern loader_status_block loader_status_info;

// One query on sock: "status\n", then the reply up to "EOT". 1 when it carried every key.
int loader_status_attempt(int sock);

// Queries on sock; returns 1 with the block filled. After four failed attempts the process
// ends with status 1.
int loader_status(int sock);

// 1 as soon as a query shows the Loader idle; 0 after six busy answers.
int loader_wait_idle(void);

int loader_readable(void);
int loader_auto(void);
int loader_online(void);
unsigned loader_online_count(void);
const char* loader_dir(void);
const char* loader_file(void);
