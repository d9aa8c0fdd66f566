// The computer player of the one-player game.
#pragma once

#include <string>

#include "board.h"

extern const std::string vowel_set;  // W and Y count as vowels

// The remembered pair in seen_board whose squares hold the same letter of
// `allowed`, lowest first square first; false when there is none.
bool pick_known_pair(const game_state& g, const std::string& allowed,
                     int& square_a, int& square_b);
// A random square nobody has turned, other than `excluded` (0: none);
// 0 when there is no such square.
int pick_unseen_square(const game_state& g, int excluded);
// The two squares of the computer's turn in first_square and second_square,
// by the first rule that gives them: a known vowel pair, any known pair, a
// random unseen square with its remembered partner, two random unseen
// squares.  False when no square is left to turn.
bool choose_computer_squares(game_state& g);
// One turn of the computer; true when it won.
bool computer_turn(game_state& g);
