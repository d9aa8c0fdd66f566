// The puzzle text of the game and the random choice of one of its lines.
#pragma once

#include <cstdint>
#include <string>

// The first bytes of the puzzle file, loaded once per run.
constexpr std::uint16_t puzzle_buffer_size = 63654;
struct puzzle_text {
  std::uint8_t bytes[puzzle_buffer_size];
  std::uint16_t loaded = 0;  // how many of them the file gave
};

// The longest phrase taken from a line.
constexpr std::size_t phrase_width = 90;

// A line of the text chosen at random, each line with a chance in
// proportion to its length, cut to its first 90 characters.
std::string choose_puzzle_line(const puzzle_text& text);
