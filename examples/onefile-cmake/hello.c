/* The example application: prints the greeting that travels beside it in data\greeting.txt and
   the arguments it was given, then exits with status 7. */
#include <stdio.h>
#include <string.h>
#include <windows.h>

int main(int argc, char** argv)
{
    char path[MAX_PATH + 32];
    DWORD length = GetModuleFileNameA(NULL, path, MAX_PATH);
    while (length > 0 && path[length - 1] != '\\')
        --length;
    strcpy(path + length, "data\\greeting.txt");
    FILE* greeting = fopen(path, "r");
    if (greeting == NULL) {
        fprintf(stderr, "hello: cannot open %s\n", path);
        return 1;
    }
    char line[256];
    while (fgets(line, sizeof line, greeting) != NULL)
        fputs(line, stdout);
    fclose(greeting);
    for (int i = 1; i < argc; ++i)
        printf("argument %d: %s\n", i, argv[i]);
    return 7;
}
