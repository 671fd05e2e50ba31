// A team picker for pages that work on one team.
import { api, field, h } from '../util.js';

export async function teamPicker(selected) {
  const answer = await api('GET', '/teams');
  const teams = answer.teams || [];
  const select = h('select', { name: 'team' }, teams.map((t) =>
    h('option', { value: t.teamID, selected: t.teamID === selected }, t.teamName || t.teamID)));
  return { select, teams, label: field('Team', select) };
}
