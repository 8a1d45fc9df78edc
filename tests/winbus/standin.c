/* A misbehaving stand-in for one of the tools, for the tests of the check a person runs. Put
 * in place of FOLDER\NAME.exe, it reads what to do from FOLDER\NAME.standin:
 *   exit1      ends at once with exit status 1
 *   nothing    ends at once with exit status 0, having done nothing
 *   silent     runs until it is ended, printing nothing
 *   no-return  runs the real program, FOLDER\real\NAME.exe, with the same arguments and passes
 *              its standard output on up to the end of the first "remove" document, nothing
 *              after: a discovery that never sees a board return
 * Anything else (or no file) ends with exit status 2. */
#include <windows.h>
#include <stdio.h>
#include <string.h>

/* The command line after the program's own name. */
static const char* arguments(void)
{
    const char* p = GetCommandLineA();
    if (*p == '"') {
        p = strchr(p + 1, '"');
        p = p ? p + 1 : "";
    } else {
        while (*p && *p != ' ' && *p != '\t') p++;
    }
    while (*p == ' ' || *p == '\t') p++;
    return p;
}

static int no_return(const char* folder, const char* name)
{
    static char line[32768];
    snprintf(line, sizeof line, "\"%s\\real\\%s.exe\" %s", folder, name, arguments());
    SECURITY_ATTRIBUTES sa = {sizeof sa, NULL, TRUE};
    HANDLE r, w;
    if (!CreatePipe(&r, &w, &sa, 0)) return 3;
    SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
    /* The real program ends with this one: ending the stand-in closes the job. */
    HANDLE job = CreateJobObjectA(NULL, NULL);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
    memset(&limits, 0, sizeof limits);
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (job) SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    STARTUPINFOA si;
    memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = w;
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi;
    if (!CreateProcessA(NULL, line, NULL, NULL, TRUE, CREATE_SUSPENDED, NULL, NULL, &si, &pi)) return 3;
    if (job) AssignProcessToJobObject(job, pi.hProcess);
    ResumeThread(pi.hThread);
    CloseHandle(w);
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    char buf[4096], doc[4096];
    size_t doc_len = 0;
    int removed = 0, passing = 1;
    DWORD n;
    while (ReadFile(r, buf, sizeof buf, &n, NULL) && n > 0) {
        for (DWORD i = 0; i < n; i++) {
            /* Line by line: a document's lines pass until the remove document has ended. */
            if (doc_len < sizeof doc) doc[doc_len++] = buf[i];
            if (buf[i] != '\n') continue;
            if (passing) {
                DWORD written;
                WriteFile(out, doc, (DWORD)doc_len, &written, NULL);
            }
            if (doc_len >= 23 && memcmp(doc, "  \"eventType\": \"remove\"", 23) == 0) removed = 1;
            if (removed && doc[0] == '}') passing = 0;
            doc_len = 0;
        }
    }
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(pi.hProcess, &code);
    return (int)code;
}

int main(void)
{
    char path[MAX_PATH], mode[64] = "";
    DWORD len = GetModuleFileNameA(NULL, path, sizeof path);
    if (len == 0 || len >= sizeof path) return 2;
    char* dot = strrchr(path, '.');
    char* slash = strrchr(path, '\\');
    if (!dot || !slash || dot < slash) return 2;
    *dot = 0;
    *slash = 0;
    const char* name = slash + 1;
    char file[MAX_PATH + 16];
    snprintf(file, sizeof file, "%s\\%s.standin", path, name);
    FILE* f = fopen(file, "r");
    if (f) {
        if (!fgets(mode, sizeof mode, f)) mode[0] = 0;
        fclose(f);
    }
    mode[strcspn(mode, "\r\n")] = 0;
    if (!strcmp(mode, "exit1")) return 1;
    if (!strcmp(mode, "nothing")) return 0;
    if (!strcmp(mode, "silent")) {
        Sleep(INFINITE);
        return 0;
    }
    if (!strcmp(mode, "no-return")) return no_return(path, name);
    fprintf(stderr, "standin: no behaviour in %s\n", file);
    return 2;
}
