// The other end of the two-process tests.
int main() {
    return 0;
}
