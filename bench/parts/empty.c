/* Nothing but the start and the end of a hardened static PIE. */
int main(void)
{
    return 0;
}
