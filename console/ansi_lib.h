// Terminal control with ANSI escape sequences written to standard output (never flushed
// here), and the cursor-position query from which the screen size is found.
#pragma once

#include <string>

// A plain console gets no sequence at all, and the terminal is never queried: the size and
// the cursor read as when no terminal answers.
void ansiSetPlain(bool bPlain);

void ansiPutS(const std::string& s, bool bNewLine);

void ansiEraseL();
void ansiReset();
void ansiReverse();
void ansiBlink();
void ansiULine();
void ansiBold();
void ansiCurSav();
void ansiCurRes();
void ansiHome();
void ansiClear();

// Numbers are held to 0..999 and written as three digits.
void ansiEraseD(int n);
void ansiAttr(int iattr);
void ansiEraseCol(int i);
void ansiBackCol(int i);
void ansiCharCol(int i);
void ansiBorders(int i, int j);
void ansiScrDown(int i);
void ansiCurHVP(int iy, int ix);
void ansiCurUp(int nlines);
void ansiCurDn(int nlines);
void ansiCurRt(int ncols);
void ansiCurLt(int ncols);

// The cursor's line and column as the terminal reports them; 1 and 1 when no terminal
// answers within 5 seconds (or standard input and output are not a terminal).
void ansiCurGet(int* irow, int* icol);
// The screen size, found as the position of the bottom right corner; 24 lines by 80 columns
// when the terminal does not answer.
void ansiCrtSize(int* nrows, int* ncols);
