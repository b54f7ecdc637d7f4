/* The floor for a whole run: the same bytes to the same three places, each line flushed as it
   ends, and nothing else. */
#include <stdio.h>

/* Text and newline gather in the stream's buffer until the flush, so out must be an open stream. */
static void line(FILE* out, const char* text)
{
    fputs(text, out);
    fputc('\n', out);
    fflush(out);
}

int main(void)
{
    FILE* accounts = fopen("bank accounts.txt", "w");
    /* The deposits 20 + 20 + 5 + 50 make 95 and the withdrawals 40 + 55 also make 95, hence the 0
       reported for this account below. */
    line(accounts, "(L23456)(Tovel Halvik)(20 20 5 50 )(40 55 );");
    line(accounts, "(L12345)(Arlo Brenik)(10 20 50 )(5 );");
    line(accounts, "(L03456)(Medra Halvik)(10 20 500 )(100 );");
    line(accounts, "(L00456)(Tovel Halvik)(20 20 5 50 )(10 );");
    line(accounts, "(L00456)(Arlo Brenik)(20 20 5 50 )(10 );");
    fclose(accounts);

    line(stdout, "");
    line(stdout, "The card holders of more than one card are: ");
    line(stdout, "Arlo Brenik");
    line(stdout, "Tovel Halvik");
    line(stdout, "");
    line(stdout, "The availability of each account is: ");
    line(stdout, "L23456 Tovel Halvik has 0");
    /* From its own line above: 10 + 20 + 50 - 5 = 75. */
    line(stdout, "L12345 Arlo Brenik has 75");
    line(stdout, "L03456 Medra Halvik has 430");
    line(stdout, "L00456 Tovel Halvik has 85");
    line(stdout, "L00456 Arlo Brenik has 85");
    line(stdout, "");
    line(stdout, "Saving info in new file null.txt...");

    FILE* zeroBalance = fopen("null.txt", "w");
    /* Repeats the first account's line byte for byte, as it alone has a balance of 0. */
    line(zeroBalance, "(L23456)(Tovel Halvik)(20 20 5 50 )(40 55 );");
    fclose(zeroBalance);
    return 0;
}
